// SPDX-License-Identifier: MIT
// The structure check: a walk over the markers of one JPEG image, from
// start-of-image to end-of-image, that reads every byte once and decodes
// nothing. It reads through a byte source that hands out spans in place (a
// stream's buffer, or the caller's buffer a piece at a time), and scans
// entropy-coded data a span at a time for the 0xFF that may begin a marker.
#include <qor/jpg.h>

#include "qor_stream_internal.h"

#include <climits>
#include <cstring>

namespace {

// The markers that the walk tells apart (the second byte after 0xFF).
enum : unsigned char {
    tem = 0x01,
    sof0 = 0xC0,
    dht = 0xC4,
    jpg = 0xC8,
    dac = 0xCC,
    sof15 = 0xCF,
    rst0 = 0xD0,
    rst7 = 0xD7,
    soi = 0xD8,
    eoi = 0xD9,
    sos = 0xDA,
    dqt = 0xDB,
    dnl = 0xDC,
    dri = 0xDD,
    dhp = 0xDE,
    exp_ = 0xDF,
    app0 = 0xE0,
    com = 0xFE,
    marker_prefix = 0xFF,
};

// Where the walk gets its bytes: the span [pos, end) is in hand; refill
// fetches the next one once it is used up, and returns its length, 0 at the
// end of the bytes, -1 when a read failed. A span is never longer than
// INT_MAX bytes, so that the difference of two pointers into one span fits
// a ptrdiff_t even where that has 32 bits.
struct ByteSource {
    const unsigned char *pos;
    const unsigned char *end;
    int (*refill)(ByteSource *);
    qor_stream *stream;         // a stream's source: the stream
    const unsigned char *start; // where the span that the stream lent began
    size_t unlent;              // a buffer's source: its bytes after the span
    // 0 while bytes may come; once the source has run dry, 1 at the end of
    // the bytes, -1 after a failed read.
    int dry;
};

// Not an answer yet: the walk goes on.
constexpr int walking = -2;

// The answer once the source has run dry: the image was cut short, or a
// read failed.
int dry_answer(const ByteSource *source)
{
    return source->dry < 0 ? -1 : JPG_TRUNCATED;
}

bool ran_dry(const ByteSource *source)
{
    return source->dry != 0;
}

bool fill(ByteSource *source)
{
    if (source->pos < source->end)
        return true;
    if (ran_dry(source))
        return false;
    int n = source->refill(source);
    if (n > 0)
        return true;
    source->dry = n < 0 ? -1 : 1;
    return false;
}

// The next byte, or -1 once the source has run dry.
int next_byte(ByteSource *source)
{
    if (!fill(source))
        return -1;
    return *source->pos++;
}

bool skip(ByteSource *source, long count)
{
    while (count > 0) {
        if (!fill(source))
            return false;
        long held = source->end - source->pos;
        long step = count < held ? count : held;
        source->pos += step;
        count -= step;
    }
    return true;
}

// --- One segment's fields ---------------------------------------------------

// The body of a marker segment: the bytes after its length field.
struct Segment {
    ByteSource *source;
    long left;       // bytes of the body not yet read
    bool short_body; // a field was asked for past the body's end
};

// The next byte of the body; 0 past its end, which marks the segment
// short so that its check fails, and 0 once the source has run dry, which
// ends the body.
int field(Segment *segment)
{
    if (segment->left == 0) {
        segment->short_body = true;
        return 0;
    }
    int byte = next_byte(segment->source);
    if (byte < 0) {
        segment->left = 0;
        return 0;
    }
    segment->left--;
    return byte;
}

int field16(Segment *segment)
{
    int high = field(segment);
    return high << 8 | field(segment);
}

// A field that is wrong: corrupt, unless the source ran dry on the way to
// it (field gives 0 then), which is a cut.
int bad(const Segment *segment)
{
    return ran_dry(segment->source) ? dry_answer(segment->source) : JPG_CORRUPT;
}

// A segment is whole when its fields filled its length exactly.
int segment_end(const Segment *segment)
{
    if (ran_dry(segment->source))
        return dry_answer(segment->source);
    if (segment->short_body || segment->left != 0)
        return JPG_CORRUPT;
    return walking;
}

// Reads a segment's length field and opens its body (an empty one when
// the length is missing or wrong).
int open_segment(ByteSource *source, Segment *segment)
{
    *segment = {source, 0, false};
    int high = next_byte(source);
    int low = next_byte(source);
    if (high < 0 || low < 0)
        return dry_answer(source);
    int length = high << 8 | low;
    if (length < 2)
        return JPG_CORRUPT;
    segment->left = length - 2;
    return walking;
}

// --- What the walk knows of the image ---------------------------------------

constexpr int max_components = 255;
constexpr int max_scan_components = 4;
constexpr int max_blocks_in_mcu = 10;

struct Image {
    bool has_frame;
    bool hierarchical; // a DHP segment came first: several frames follow
    bool progressive;
    bool lossless;
    int lines; // 0 until the frame or a DNL segment gives them
    int components;
    unsigned char id[max_components];
    unsigned char sampling[max_components]; // H << 4 | V
    unsigned char table[max_components];    // quantisation table
    unsigned quantisation_tables;           // bit t: table t is defined
    int restart_interval;
    bool has_scan;
};

bool is_frame(int marker)
{
    return marker >= sof0 && marker <= sof15 && marker != dht && marker != jpg && marker != dac;
}

bool precision_sane(int marker, bool lossless, int precision)
{
    if (lossless)
        return precision >= 2 && precision <= 16;
    return precision == 8 || (precision == 12 && marker != sof0);
}

int frame_header(ByteSource *source, Image *image, int marker)
{
    if (image->has_frame && !image->hierarchical)
        return JPG_CORRUPT;
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    int precision = field(&segment);
    image->lines = field16(&segment); // 0: a DNL segment gives them
    int width = field16(&segment);
    int components = field(&segment);
    image->has_frame = true;
    image->progressive = (marker & 0x03) == 2;
    image->lossless = (marker & 0x03) == 3;
    image->components = components;
    // A length that does not hold exactly the components fails at the
    // segment's end, or on a sampling factor of 0 read past it.
    if (!precision_sane(marker, image->lossless, precision) || width == 0 || components == 0 ||
        (image->progressive && components > max_scan_components))
        return bad(&segment);
    for (int i = 0; i < components; i++) {
        image->id[i] = static_cast<unsigned char>(field(&segment));
        int sampling = field(&segment);
        int table = field(&segment);
        int h = sampling >> 4, v = sampling & 0x0F;
        if (h < 1 || h > 4 || v < 1 || v > 4 || table > 3)
            return bad(&segment);
        image->sampling[i] = static_cast<unsigned char>(sampling);
        image->table[i] = static_cast<unsigned char>(table);
    }
    return segment_end(&segment);
}

// The frame's index of the component with this id, or -1.
int component_index(const Image *image, int id)
{
    for (int i = 0; i < image->components; i++)
        if (image->id[i] == id)
            return i;
    return -1;
}

// The spectral selection and successive approximation of a progressive
// scan: a DC scan (0 to 0) of any components, or an AC band of one.
bool progression_sane(int count, int start, int end, int approximation)
{
    int high = approximation >> 4, low = approximation & 0x0F;
    if (start > end || end > 63 || (start == 0) != (end == 0))
        return false;
    return (start == 0 || count == 1) && high <= 13 && low <= 13;
}

// A scan's component: in the frame, not twice in the scan, with Huffman
// tables 0 to 3, and its quantisation table defined by now (lossless coding
// has none). Returns its index in the frame, or -1.
int scan_component(Segment *segment, const Image *image, const int *in_scan, int count)
{
    int index = component_index(image, field(segment));
    int tables = field(segment);
    if (index < 0 || tables >> 4 > 3 || (tables & 0x0F) > 3)
        return -1;
    for (int j = 0; j < count; j++)
        if (in_scan[j] == index)
            return -1;
    if (!image->lossless && (image->quantisation_tables >> image->table[index] & 1) == 0)
        return -1;
    return index;
}

// A scan before any frame names no component of a frame: corrupt.
int scan_header(ByteSource *source, Image *image)
{
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    int count = field(&segment);
    if (count < 1 || count > max_scan_components || segment.left != 2L * count + 3)
        return bad(&segment);
    int in_scan[max_scan_components];
    int blocks = 0;
    for (int i = 0; i < count; i++) {
        int index = scan_component(&segment, image, in_scan, i);
        if (index < 0)
            return bad(&segment);
        in_scan[i] = index;
        blocks += (image->sampling[index] >> 4) * (image->sampling[index] & 0x0F);
    }
    if (count > 1 && blocks > max_blocks_in_mcu)
        return bad(&segment);
    int start = field(&segment);
    int end = field(&segment);
    int approximation = field(&segment);
    if (image->progressive && !progression_sane(count, start, end, approximation))
        return bad(&segment);
    image->has_scan = true;
    return segment_end(&segment);
}

// Quantisation tables: precision and destination, then 64 values of 8 or
// 16 bits; as many tables as the length holds.
int quantisation_tables(ByteSource *source, Image *image)
{
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    while (segment.left > 0) {
        int precision_and_table = field(&segment);
        int precision = precision_and_table >> 4, table = precision_and_table & 0x0F;
        long values = 64L * (precision + 1);
        if (precision > 1 || table > 3 || values > segment.left)
            return bad(&segment);
        if (!skip(source, values))
            return dry_answer(source);
        segment.left -= values;
        image->quantisation_tables |= 1u << table;
    }
    return segment_end(&segment);
}

// The code lengths of a Huffman table must leave room for every code, the
// all-ones code of each length kept free.
bool codes_fit(const int *counts)
{
    long code = 0;
    for (int length = 1; length <= 16; length++) {
        code += counts[length - 1];
        if (code >= 1L << length)
            return false;
        code <<= 1;
    }
    return true;
}

// Huffman tables: class and destination, 16 counts of codes by length,
// then the values; as many tables as the length holds.
int huffman_tables(ByteSource *source)
{
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    while (segment.left > 0) {
        int class_and_table = field(&segment);
        int counts[16];
        long values = 0;
        for (int &count : counts) {
            count = field(&segment);
            values += count;
        }
        if (class_and_table >> 4 > 1 || (class_and_table & 0x0F) > 3 || segment.short_body ||
            values > 256 || values > segment.left || !codes_fit(counts))
            return bad(&segment);
        if (!skip(source, values))
            return dry_answer(source);
        segment.left -= values;
    }
    return segment_end(&segment);
}

// Arithmetic-coding conditioning: pairs of class and destination, and a
// value (DC: lower bound no higher than the upper; AC: a band from 1 to 63).
int arithmetic_conditioning(ByteSource *source)
{
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    if (segment.left % 2 != 0)
        return JPG_CORRUPT;
    while (segment.left > 0) {
        int class_and_table = field(&segment);
        int value = field(&segment);
        bool dc = class_and_table >> 4 == 0;
        if (class_and_table >> 4 > 1 || (class_and_table & 0x0F) > 3 ||
            !(dc ? (value & 0x0F) <= value >> 4 : value >= 1 && value <= 63))
            return bad(&segment);
    }
    return segment_end(&segment);
}

int restart_interval(ByteSource *source, Image *image)
{
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    if (segment.left != 2)
        return JPG_CORRUPT;
    image->restart_interval = field16(&segment);
    return segment_end(&segment);
}

// DNL: the frame's number of lines, when its header left it 0; a count
// that is not 0, and nothing else.
int line_count(ByteSource *source, Image *image)
{
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    if (segment.left != 2)
        return JPG_CORRUPT;
    int lines = field16(&segment);
    if (lines == 0)
        return bad(&segment);
    image->lines = lines;
    return segment_end(&segment);
}

// A segment whose body is not the walk's business: stepped over by its
// length, whatever it holds (an Exif thumbnail's markers included).
int skipped_segment(ByteSource *source)
{
    Segment segment;
    int answer = open_segment(source, &segment);
    if (answer != walking)
        return answer;
    if (!skip(source, segment.left))
        return dry_answer(source);
    return walking;
}

// --- The walk ---------------------------------------------------------------

// The marker after a segment: 0xFF, any fill bytes 0xFF, then the marker's
// code. Anything else where a marker belongs is corrupt. Returns the code,
// or an answer (below 0 a failed read).
int next_marker(ByteSource *source, int *marker)
{
    int byte = next_byte(source);
    if (byte < 0)
        return dry_answer(source);
    if (byte != marker_prefix)
        return JPG_CORRUPT;
    do
        byte = next_byte(source);
    while (byte == marker_prefix);
    if (byte < 0)
        return dry_answer(source);
    if (byte == 0)
        return JPG_CORRUPT;
    *marker = byte;
    return walking;
}

// Sixteen bytes at a time, as wide as the target's vectors go (GCC's
// portable vector types).
using Block = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));
constexpr long block_size = sizeof(Block);

// Whether the blocks from pos hold a byte 0xFF that is not a stuffed
// 0xFF 0x00. (No vector crosses a call: their passing differs between
// targets.)
bool may_hold_marker(const unsigned char *pos, int blocks)
{
    Mask found{};
    for (int i = 0; i < blocks; i++, pos += block_size) {
        Block here, next;
        std::memcpy(&here, pos, sizeof here);
        std::memcpy(&next, pos + 1, sizeof next);
        found |= (here == 0xFF) & (next != 0);
    }
    unsigned long long halves[2];
    std::memcpy(halves, &found, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Skips the blocks of entropy-coded data that hold no 0xFF other than a
// stuffed 0xFF 0x00: in a photo most 0xFF bytes are stuffed, and a marker
// is rare. Four blocks a round, then one; stops at the block that may hold
// a marker, or near the span's end.
const unsigned char *skip_plain_data(const unsigned char *pos, const unsigned char *end)
{
    while (end - pos > 4 * block_size && !may_hold_marker(pos, 4))
        pos += 4 * block_size;
    while (end - pos > block_size && !may_hold_marker(pos, 1))
        pos += block_size;
    return pos;
}

// Steps over a scan's entropy-coded data to the marker that ends it: a
// stuffed 0xFF 0x00 is data, fill bytes 0xFF may come before a marker, and
// each restart marker must be the next of the cycle RST0 to RST7 in a scan
// whose restart interval is in force.
int entropy_coded_data(ByteSource *source, const Image *image, int *marker)
{
    int next_restart = 0;
    for (;;) {
        if (!fill(source))
            return dry_answer(source);
        source->pos = skip_plain_data(source->pos, source->end);
        const void *found =
            std::memchr(source->pos, marker_prefix, static_cast<size_t>(source->end - source->pos));
        if (!found) {
            source->pos = source->end;
            continue;
        }
        source->pos = static_cast<const unsigned char *>(found) + 1;
        int byte;
        do
            byte = next_byte(source);
        while (byte == marker_prefix);
        if (byte < 0)
            return dry_answer(source);
        if (byte == 0)
            continue;
        if (byte < rst0 || byte > rst7) {
            *marker = byte;
            return walking;
        }
        if (image->restart_interval == 0 || byte != rst0 + next_restart)
            return JPG_CORRUPT;
        next_restart = (next_restart + 1) % 8;
    }
}

// One marker and what follows it, up to the next marker. Returns walking
// with *marker the next one, or the answer.
int step(ByteSource *source, Image *image, int *marker)
{
    int code = *marker;
    int answer;
    if (code == sos) {
        answer = scan_header(source, image);
        return answer == walking ? entropy_coded_data(source, image, marker) : answer;
    }
    if (is_frame(code))
        answer = frame_header(source, image, code);
    else if (code == dqt)
        answer = quantisation_tables(source, image);
    else if (code == dht)
        answer = huffman_tables(source);
    else if (code == dac)
        answer = arithmetic_conditioning(source);
    else if (code == dri)
        answer = restart_interval(source, image);
    else if (code == dnl)
        answer = line_count(source, image);
    else if (code == dhp && !image->has_frame) {
        image->hierarchical = true;
        answer = skipped_segment(source);
    } else if ((code >= app0 && code <= com) || code == exp_ || code == jpg)
        answer = skipped_segment(source);
    else if (code == tem || (code >= rst0 && code <= rst7))
        answer = walking; // markers without a segment: nothing to step over
    else
        return JPG_CORRUPT; // a second start-of-image, a DHP late, or a reserved code
    return answer == walking ? next_marker(source, marker) : answer;
}

// Whether the image's number of lines is known by its end, from the frame
// header or a DNL segment. A hierarchical image's frames take their sizes
// from DHP, which the walk steps over unread: it is not held to this,
// rather than judged by a field that the walk does not check.
bool lines_known(const Image *image)
{
    return image->hierarchical || image->lines > 0;
}

// The answer when the first two bytes are missing: JPEG or not, no one can
// tell yet.
constexpr int no_signature = -3;

int walk(ByteSource *source)
{
    int first = next_byte(source);
    if (first >= 0 && first != marker_prefix)
        return JPG_NOT_JPEG;
    int second = next_byte(source);
    if (second < 0)
        return source->dry < 0 ? -1 : no_signature;
    if (second != soi)
        return JPG_NOT_JPEG;
    Image image{};
    int marker;
    int answer = next_marker(source, &marker);
    while (answer == walking && marker != eoi)
        answer = step(source, &image, &marker);
    if (answer != walking)
        return answer;
    return image.has_scan && lines_known(&image) ? JPG_WHOLE : JPG_CORRUPT;
}

// --- The two sources --------------------------------------------------------

int refill_from_stream(ByteSource *source)
{
    qor_stream_consume(source->stream, static_cast<int>(source->end - source->start));
    const unsigned char *bytes = nullptr;
    int n = qor_stream_peek(source->stream, &bytes);
    if (n <= 0) {
        source->start = source->pos = source->end = nullptr;
        return n;
    }
    source->start = source->pos = bytes;
    source->end = bytes + n;
    return n;
}

// The caller's buffer, lent a span of at most INT_MAX bytes at a time.
int refill_from_buffer(ByteSource *source)
{
    int n = source->unlent < INT_MAX ? static_cast<int>(source->unlent) : INT_MAX;
    source->pos = source->end;
    source->end += n;
    source->unlent -= static_cast<size_t>(n);
    return n;
}

} // namespace

int jpg_check(qor_stream *stream)
{
    ByteSource source{nullptr, nullptr, refill_from_stream, stream, nullptr, 0, 0};
    int answer = walk(&source);
    qor_stream_consume(stream, static_cast<int>(source.pos - source.start));
    return answer == no_signature ? JPG_NOT_JPEG : answer;
}

int jpg_check_buffer(const void *data, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(data);
    ByteSource source{bytes, bytes, refill_from_buffer, nullptr, nullptr, size, 0};
    int answer = walk(&source);
    return answer == no_signature ? JPG_NEED_MORE : answer;
}
