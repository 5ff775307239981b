// SPDX-License-Identifier: MIT
#include "libjpeg_judge.h"

#include <qor/jpg.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>

// After cstdio, which it needs.
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

namespace qor_test {

namespace {

struct Listener {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    Judgement judgement;
};

Listener &listener_of(j_common_ptr info)
{
    return *reinterpret_cast<Listener *>(info->err);
}

// Keeps the first deciding message's code and text.
void decide(Listener &listener, j_common_ptr info, Verdict verdict, bool error)
{
    Judgement &judgement = listener.judgement;
    if (judgement.verdict != Verdict::whole)
        return;
    judgement.verdict = verdict;
    judgement.code = listener.manager.msg_code;
    judgement.error = error;
    char text[JMSG_LENGTH_MAX];
    listener.manager.format_message(info, text);
    judgement.message = text;
}

void stop(j_common_ptr info)
{
    Listener &listener = listener_of(info);
    decide(listener, info, Verdict::corrupt, true);
    std::longjmp(listener.jump, 1);
}

void note(j_common_ptr info, int level)
{
    if (level >= 0)
        return; // a trace message
    Listener &listener = listener_of(info);
    int code = listener.manager.msg_code;
    listener.judgement.warnings.push_back(code);
    if (code == JWRN_JPEG_EOF)
        decide(listener, info, Verdict::truncated, false);
    else if (data_warning(code))
        decide(listener, info, Verdict::corrupt, false);
}

unsigned blocks(JDIMENSION samples, int factor)
{
    return (samples + 8u * unsigned(factor) - 1) / (8u * unsigned(factor));
}

void count_mcus(const jpeg_decompress_struct &info, Judgement &judgement)
{
    bool one = info.num_components == 1;
    unsigned columns = blocks(info.image_width, one ? 1 : info.max_h_samp_factor);
    unsigned rows = blocks(info.image_height, one ? 1 : info.max_v_samp_factor);
    judgement.mcus = uint64_t(columns) * rows;
    judgement.mcu_rows = rows;
}

// libjpeg-turbo decodes a Huffman-coded MCU by a fast path, which does
// not check that each code is in its table, while its buffer holds 512
// bytes a block of the MCU; so its verdict on a bad code would hang on how
// the caller hands it the bytes (djpeg's reads of 4096 bytes see what a
// whole file in memory hides). The judge hands it 256 bytes at a time, so
// that it checks every code.
struct PieceSource {
    jpeg_source_mgr manager;
    const unsigned char *data;
    size_t size, given;
};
constexpr size_t source_piece = 256;

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info)
{
    static const JOCTET fake_end[2] = {0xFF, JPEG_EOI};
    auto *source = reinterpret_cast<PieceSource *>(info->src);
    if (source->given == source->size) {
        WARNMS(info, JWRN_JPEG_EOF);
        source->manager.next_input_byte = fake_end;
        source->manager.bytes_in_buffer = 2;
        return TRUE;
    }
    size_t n = std::min(source_piece, source->size - source->given);
    source->manager.next_input_byte = source->data + source->given;
    source->manager.bytes_in_buffer = n;
    source->given += n;
    return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count)
{
    while (count > 0) {
        if (count <= static_cast<long>(info->src->bytes_in_buffer)) {
            info->src->next_input_byte += count;
            info->src->bytes_in_buffer -= static_cast<size_t>(count);
            return;
        }
        count -= static_cast<long>(info->src->bytes_in_buffer);
        info->src->bytes_in_buffer = 0;
        info->src->fill_input_buffer(info);
    }
}

void term_source(j_decompress_ptr) {}

// The decode itself, apart from the set-up, so that nothing it holds lives
// across the longjmp but the listener and the info.
void decode(jpeg_decompress_struct &info, const unsigned char *data, size_t size, double max_pixels,
            Judgement &judgement, std::vector<JSAMPLE> &row)
{
    PieceSource source{};
    source.manager.init_source = init_source;
    source.manager.fill_input_buffer = fill_input_buffer;
    source.manager.skip_input_data = skip_input_data;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = term_source;
    source.data = data;
    source.size = size;
    info.src = &source.manager;
    jpeg_read_header(&info, TRUE);
    count_mcus(info, judgement);
    if (double(info.image_width) * double(info.image_height) > max_pixels) {
        judgement.verdict = Verdict::unjudged;
        return;
    }
    jpeg_start_decompress(&info);
    row.resize(size_t(info.output_width) * size_t(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
}

} // namespace

const char *verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::whole:
        return "whole";
    case Verdict::truncated:
        return "truncated";
    case Verdict::corrupt:
        return "corrupt";
    case Verdict::not_jpeg:
        return "not JPEG";
    default:
        return "unjudged";
    }
}

bool data_warning(int code)
{
    switch (code) {
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_TOO_MUCH_DATA:
        return true;
    default:
        return false;
    }
}

Judgement libjpeg_judge(const unsigned char *data, size_t size, double max_pixels)
{
    Listener listener;
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) {
        listener.judgement.verdict = Verdict::not_jpeg;
        return listener.judgement;
    }
    jpeg_decompress_struct info{};
    jpeg_std_error(&listener.manager);
    listener.manager.error_exit = stop;
    listener.manager.emit_message = note;
    info.err = &listener.manager;
    // The pixels of one row, outside the longjmp's reach.
    std::vector<JSAMPLE> row;
    if (setjmp(listener.jump) == 0) {
        jpeg_create_decompress(&info);
        decode(info, data, size, max_pixels, listener.judgement, row);
    }
    jpeg_destroy_decompress(&info);
    return listener.judgement;
}

int owed_answer(Verdict verdict)
{
    switch (verdict) {
    case Verdict::whole:
        return JPG_WHOLE;
    case Verdict::truncated:
        return JPG_TRUNCATED;
    case Verdict::corrupt:
        return JPG_CORRUPT;
    case Verdict::not_jpeg:
        return JPG_NOT_JPEG;
    default:
        return -1;
    }
}

} // namespace qor_test
