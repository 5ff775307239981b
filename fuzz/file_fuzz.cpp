// SPDX-License-Identifier: MIT
// Drives the file check from the fuzzer's bytes: the file checker, fed the
// file in pieces of the fuzzer's sizes, must give the answer, the end, the
// trailing and the damage that jpg_check_file_buffer gives over the whole
// file, and jpg_check_file over a memory stream the same answer and
// trailing, with the stream read to its end once the first image is whole.
//
// The input: a byte of flags (its low two bits: JPG_DEEP and
// JPG_REJECT_TRAILING); a count m (mod 16) and m piece sizes; then the file.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool ok, const char *what)
{
    if (ok)
        return;
    std::fprintf(stderr, "file_fuzz: %s\n", what);
    std::abort();
}

bool same(const jpg_trailing &a, const jpg_trailing &b)
{
    return a.size == b.size && a.kind == b.kind && a.after == b.after && a.images == b.images &&
           a.reserved_ == 0 && b.reserved_ == 0;
}

bool same(const jpg_damage &a, const jpg_damage &b)
{
    return a.mcus == b.mcus && a.decoded == b.decoded && a.row == b.row && a.rows == b.rows &&
           a.scan == b.scan;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *at = data, *end = data + size;
    unsigned flags = at < end ? *at++ & 3u : 0u;
    size_t count = at < end ? *at++ % 16u : 0u;
    const uint8_t *sizes = at;
    count = std::min(count, static_cast<size_t>(end - at));
    at += count;
    const uint8_t *file = at;
    size_t file_size = static_cast<size_t>(end - at);

    jpg_trailing whole_trailing{};
    jpg_damage whole_damage{};
    int answer = jpg_check_file_buffer(file, file_size, flags, 0, &whole_trailing, &whole_damage);

    jpg_file_checker *checker = jpg_file_checker_new(flags, 0);
    require(checker != nullptr, "no checker");
    int fed = JPG_NEED_MORE;
    for (size_t offset = 0, i = 0; offset < file_size; i++) {
        size_t piece = count > 0 ? sizes[i % count] + 1u : file_size;
        piece = std::min(piece, file_size - offset);
        int now = jpg_file_checker_feed(checker, file + offset, piece);
        require(fed == JPG_NEED_MORE || now == fed, "a final answer stays");
        fed = now;
        offset += piece;
    }
    int finished = jpg_file_checker_finish(checker);
    require(fed == JPG_NEED_MORE || finished == fed, "finish keeps a final answer");
    require(finished == answer, "the pieces' answer is the buffer's");
    jpg_trailing trailing{};
    jpg_damage damage{};
    jpg_file_checker_trailing(checker, &trailing);
    jpg_file_checker_damage(checker, &damage);
    require(same(trailing, whole_trailing), "the pieces' trailing is the buffer's");
    require(same(damage, whole_damage), "the pieces' damage is the buffer's");
    require(jpg_file_checker_end(checker) <= file_size, "the end lies in the file");
    require(jpg_file_checker_end(checker) + trailing.size == (trailing.images ? file_size : 0),
            "the trailing counts to the file's end");
    jpg_file_checker_free(checker);

    qor_stream *stream = qor_stream_memory_open(file, file_size);
    require(stream != nullptr, "no stream");
    jpg_trailing stream_trailing{};
    require(jpg_check_file(stream, flags, 0, &stream_trailing, nullptr) == answer,
            "the stream's answer is the buffer's");
    require(same(stream_trailing, whole_trailing), "the stream's trailing is the buffer's");
    unsigned char byte = 0;
    require(!whole_trailing.images || qor_stream_read(stream, &byte, 1) == 0,
            "the stream is read to its end");
    qor_stream_close(stream);
    return 0;
}
