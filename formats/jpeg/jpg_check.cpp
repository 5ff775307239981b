// SPDX-License-Identifier: MIT
// The structure check: a walk over the markers of one JPEG image, from
// start-of-image to end-of-image, that takes every byte once and decodes
// nothing. The walk is a state machine fed spans of bytes: it keeps its
// place between spans in the caller's jpg_checker (a field cut in two by
// the end of a span included), so the same walk serves the resumable
// checker, a caller's buffer, and a stream's buffer read in place. Header
// fields are taken a byte at a time; segment bodies that are not the
// walk's business, quantisation values and entropy-coded data a span at a
// time.
#include <qor/jpg.h>

#include "jpg_cpu.h"
#include "jpg_walk.h"
#include "qor_stream_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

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
    app15 = 0xEF,
    com = 0xFE,
    marker_prefix = 0xFF,
};

// Not an answer yet: the walk goes on.
constexpr int walking = -2;

constexpr int max_components = 255;
constexpr int max_scan_components = 4;
constexpr int max_blocks_in_mcu = 10;
constexpr int huffman_tables = 4;
constexpr int quantisation_values = 64;
constexpr int huffman_header = 17; // class and destination, 16 counts
constexpr int coefficients = 64;
constexpr int last_coefficient = coefficients - 1;
constexpr signed char not_coded = -1;

// What the walk is waiting for.
enum class Phase : unsigned char {
    signature_first,  // 0xFF of start-of-image
    signature_second, // 0xD8
    marker_prefix,    // the 0xFF that opens the marker after a segment
    marker_code,      // fill bytes 0xFF, then the marker's code
    length_high,      // a segment's length field
    length_low,
    body,         // the segment's body: length - 2 bytes
    entropy_data, // a scan's entropy-coded data
    entropy_ff,   // the byte after 0xFF in entropy-coded data
};

// A Huffman table as a scan will use it: defined, and the largest symbol
// it holds.
struct HuffmanTable {
    bool defined;
    unsigned char largest;
};

// The scan being read: its components' frame indices and table bytes, and
// its spectral selection and successive approximation.
struct Scan {
    int count; // the components that the header counts
    int read;  // those read so far
    unsigned char component[max_scan_components];
    unsigned char tables[max_scan_components]; // DC table << 4 | AC table
    int start, end, approximation;
};

// What the walk knows of the image.
struct Image {
    bool has_frame;
    bool hierarchical; // a DHP segment came first: several frames follow
    bool progressive;
    bool lossless;
    bool arithmetic;
    bool has_scan;
    int precision;
    int lines; // 0 until the frame or a DNL segment gives them
    int components;
    unsigned char id[max_components];
    unsigned char sampling[max_components]; // H << 4 | V
    unsigned char table[max_components];    // quantisation table
    // A progressive frame's scans so far: for each of its components (4 at
    // most) and each coefficient, the bit that the last scan of it coded
    // down to, or not_coded.
    signed char coded[max_scan_components][coefficients];
    unsigned quantisation_tables;            // bit t: table t is defined
    HuffmanTable huffman[2][huffman_tables]; // [0] DC, [1] AC
    bool huffman_defined;                    // a DHT segment defined a table
    int restart_interval;
};

// The whole state of the walk; it lives in the caller's jpg_checker.
struct Walk {
    unsigned long long taken; // bytes taken, from the first one fed
    int answer;               // walking, or the final answer
    Phase phase;
    int marker;  // the segment being read
    long length; // its body's length
    long left;   // bytes of the body not yet taken
    int high;    // the first byte of a two-byte field
    // A table segment's current table: header bytes taken, values left,
    // and what the values have shown so far.
    int unit;
    long values;
    int table_class, table_id, largest;
    long codes; // Huffman codes so far, doubled at each length
    // Entropy-coded data: the restart marker due next, whether data has
    // come since the scan's header or the last restart marker, and whether
    // a restart marker has come in the scan.
    int next_restart;
    bool has_data;
    bool restarted;
    Scan scan;
    Image image;
};

static_assert(sizeof(Walk) <= sizeof(jpg_checker), "the walk fits the caller's jpg_checker");
static_assert(alignof(Walk) <= alignof(jpg_checker), "and its alignment");

// --- Frame and scan headers ------------------------------------------------

bool is_frame(int marker)
{
    return marker >= sof0 && marker <= sof15 && marker != dht && marker != jpg && marker != dac;
}

// SOF5 to SOF7 and SOF13 to SOF15: the frames of a hierarchical image's
// later stages, which code differences from the stage before.
bool is_differential_frame(int marker)
{
    return is_frame(marker) && (marker & 0x07) >= 5;
}

bool precision_sane(const Walk *walk, int precision)
{
    if (walk->image.lossless)
        return precision >= 2 && precision <= 16;
    return precision == 8 || (precision == 12 && walk->marker != sof0);
}

bool sampling_sane(int sampling)
{
    int h = sampling >> 4, v = sampling & 0x0F;
    return h >= 1 && h <= 4 && v >= 1 && v <= 4;
}

void open_frame(Walk *walk)
{
    Image *image = &walk->image;
    image->has_frame = true;
    image->progressive = (walk->marker & 0x03) == 2;
    image->lossless = (walk->marker & 0x03) == 3;
    image->arithmetic = (walk->marker & 0x08) != 0;
    image->components = 0;
    std::memset(image->coded, not_coded, sizeof image->coded);
}

// The frame header's fields: precision, lines, width, the count of
// components, then each one's id, sampling factors and quantisation table.
// The length must hold exactly the components it counts.
int frame_byte(Walk *walk, long index, int byte)
{
    Image *image = &walk->image;
    switch (index) {
    case 0:
        image->precision = byte;
        return precision_sane(walk, byte) ? walking : JPG_CORRUPT;
    case 1:
    case 3:
        walk->high = byte;
        return walking;
    case 2:
        image->lines = walk->high << 8 | byte; // 0: a DNL segment gives them
        return walking;
    case 4:
        return (walk->high << 8 | byte) != 0 ? walking : JPG_CORRUPT;
    case 5:
        image->components = byte;
        if (byte == 0 || (image->progressive && byte > max_scan_components) ||
            walk->left != 3L * byte)
            return JPG_CORRUPT;
        return walking;
    default:
        break;
    }
    long i = (index - 6) / 3;
    switch ((index - 6) % 3) {
    case 0:
        image->id[i] = static_cast<unsigned char>(byte);
        return walking;
    case 1:
        image->sampling[i] = static_cast<unsigned char>(byte);
        return sampling_sane(byte) ? walking : JPG_CORRUPT;
    default:
        image->table[i] = static_cast<unsigned char>(byte);
        return byte <= 3 ? walking : JPG_CORRUPT;
    }
}

// The frame's first index from this one of the component with this id,
// or -1.
int component_index(const Image *image, int id, int from)
{
    for (int i = from; i < image->components; i++)
        if (image->id[i] == id)
            return i;
    return -1;
}

// A scan's component: in the frame, not twice in the scan, and its
// quantisation table defined by now (lossless coding has none). As in
// libjpeg, the scan's n-th component is the first of that id from the
// frame's n-th on: none may stand before its place in the frame.
int scan_component(Walk *walk, int id)
{
    const Image *image = &walk->image;
    Scan *scan = &walk->scan;
    int index = component_index(image, id, scan->read);
    if (index < 0)
        return JPG_CORRUPT;
    for (int j = 0; j < scan->read; j++)
        if (scan->component[j] == index)
            return JPG_CORRUPT;
    if (!image->lossless && (image->quantisation_tables >> image->table[index] & 1) == 0)
        return JPG_CORRUPT;
    scan->component[scan->read] = static_cast<unsigned char>(index);
    return walking;
}

// The scan header's fields: the count of components, each one's id and
// tables, then spectral selection and successive approximation.
int scan_byte(Walk *walk, long index, int byte)
{
    Scan *scan = &walk->scan;
    if (index == 0) {
        *scan = Scan{};
        scan->count = byte;
        if (byte < 1 || byte > max_scan_components || walk->left != 2L * byte + 3)
            return JPG_CORRUPT;
        return walking;
    }
    if (index <= 2L * scan->count) {
        if (index % 2 == 1)
            return scan_component(walk, byte);
        // Each table is held to its range where the scan uses it.
        scan->tables[scan->read++] = static_cast<unsigned char>(byte);
        return walking;
    }
    long field = index - 2L * scan->count;
    if (field == 1)
        scan->start = byte;
    else if (field == 2)
        scan->end = byte;
    else
        scan->approximation = byte;
    return walking;
}

// The spectral selection and successive approximation of a scan. A
// sequential scan codes every coefficient at once; a lossless one names a
// predictor from 1 to 7 and a point transform below the precision.
bool selection_sane(const Image *image, const Scan *scan)
{
    int high = scan->approximation >> 4, low = scan->approximation & 0x0F;
    if (image->lossless)
        return scan->start >= 1 && scan->start <= 7 && scan->end == 0 && high == 0 &&
               low < image->precision;
    if (!image->progressive)
        return scan->start == 0 && scan->end == last_coefficient && scan->approximation == 0;
    return true;
}

// A progressive scan: a DC scan (0 to 0) of any components, or an AC band
// of one; a refinement goes one bit further than the scan before it.
bool progression_sane(const Scan *scan)
{
    int high = scan->approximation >> 4, low = scan->approximation & 0x0F;
    if (scan->start > scan->end || scan->end > last_coefficient ||
        (scan->start == 0) != (scan->end == 0))
        return false;
    if (high != 0 && low != high - 1)
        return false;
    return (scan->start == 0 || scan->count == 1) && high <= 13 && low <= 13;
}

// Each coefficient of a progressive scan takes up where the scans of it
// before left off: a first scan (no bit coded yet) starts from the top,
// a later one from the bit where the last stopped; and no AC band comes
// before its component's DC. Records the bits coded.
bool progression_follows(Image *image, const Scan *scan)
{
    int high = scan->approximation >> 4, low = scan->approximation & 0x0F;
    for (int i = 0; i < scan->count; i++) {
        signed char *coded = image->coded[scan->component[i]];
        if (scan->start > 0 && coded[0] == not_coded)
            return false;
        for (int k = scan->start; k <= scan->end; k++) {
            if (high != (coded[k] == not_coded ? 0 : coded[k]))
                return false;
            coded[k] = static_cast<signed char>(low);
        }
    }
    return true;
}

// A Huffman table that a scan uses, as a decoder reads it: defined by now,
// or, in a sequential image that defines none (as Motion-JPEG frames do),
// one of the two whose standard contents decoders supply (libjpeg's
// progressive decoder supplies none); and holding no symbol past the
// largest that its class can code.
bool huffman_table_usable(const Image *image, int table_class, int id)
{
    if (id >= huffman_tables)
        return false;
    const HuffmanTable &table = image->huffman[table_class][id];
    if (!table.defined)
        return !image->huffman_defined && !image->progressive && id <= 1;
    if (table_class == 0)
        return table.largest <= (image->lossless ? 16 : 15);
    return true;
}

// The tables that a scan's components use: DC and AC in a sequential
// scan, DC in the first DC scan of a progressive image, AC in an AC band,
// DC alone in a lossless one. A table that the scan does not use may be
// out of range, as decoders take it (a DC refinement names two it never
// reads). Arithmetic coding's conditioning tables all have defaults.
bool scan_tables_usable(const Walk *walk)
{
    const Image *image = &walk->image;
    const Scan *scan = &walk->scan;
    bool dc = !image->progressive || (scan->start == 0 && scan->approximation >> 4 == 0);
    bool ac = !image->lossless && (!image->progressive || scan->start > 0);
    for (int i = 0; i < scan->count; i++) {
        int tables = scan->tables[i];
        if (image->arithmetic) {
            if ((dc && tables >> 4 >= huffman_tables) || (ac && (tables & 0x0F) >= huffman_tables))
                return false;
            continue;
        }
        if (dc && !huffman_table_usable(image, 0, tables >> 4))
            return false;
        if (ac && !huffman_table_usable(image, 1, tables & 0x0F))
            return false;
    }
    return true;
}

int scan_end(Walk *walk)
{
    Image *image = &walk->image;
    const Scan *scan = &walk->scan;
    if (walk->length == 0)
        return JPG_CORRUPT;
    int blocks = 0;
    for (int i = 0; i < scan->count; i++) {
        int sampling = image->sampling[scan->component[i]];
        blocks += (sampling >> 4) * (sampling & 0x0F);
    }
    if (scan->count > 1 && blocks > max_blocks_in_mcu)
        return JPG_CORRUPT;
    if (!selection_sane(image, scan))
        return JPG_CORRUPT;
    if (image->progressive && (!progression_sane(scan) || !progression_follows(image, scan)))
        return JPG_CORRUPT;
    if (!scan_tables_usable(walk))
        return JPG_CORRUPT;
    walk->image.has_scan = true;
    walk->next_restart = 0;
    walk->has_data = false;
    walk->restarted = false;
    return walking;
}

// --- Tables ----------------------------------------------------------------

// Quantisation tables: precision and destination, then 64 values of 8 or
// 16 bits, taken unread; as many tables as the length holds.
int quantisation_table_byte(Walk *walk, int byte)
{
    int precision = byte >> 4, table = byte & 0x0F;
    walk->values = quantisation_values * (precision + 1L);
    walk->table_id = table;
    if (precision > 1 || table > 3 || walk->values > walk->left)
        return JPG_CORRUPT;
    return walking;
}

// The table is defined once its last value is taken.
void quantisation_values_taken(Walk *walk, long count)
{
    walk->values -= count;
    if (walk->values == 0)
        walk->image.quantisation_tables |= 1u << walk->table_id;
}

void huffman_table_end(Walk *walk)
{
    walk->image.huffman[walk->table_class][walk->table_id] = {
        true, static_cast<unsigned char>(walk->largest)};
    walk->image.huffman_defined = true;
    walk->unit = 0;
}

// A Huffman table's header: class and destination, then 16 counts of
// codes by length, which must leave room for every code (the all-ones
// code of each length kept free).
int huffman_header_byte(Walk *walk, int byte)
{
    int position = walk->unit++;
    if (position == 0) {
        walk->table_class = byte >> 4;
        walk->table_id = byte & 0x0F;
        walk->values = 0;
        walk->codes = 0;
        walk->largest = 0;
        return walk->table_class > 1 || walk->table_id > 3 ? JPG_CORRUPT : walking;
    }
    walk->codes += byte;
    walk->values += byte;
    if (walk->codes >= 1L << position)
        return JPG_CORRUPT;
    walk->codes <<= 1;
    if (position < 16)
        return walking;
    if (walk->values > 256 || walk->values > walk->left)
        return JPG_CORRUPT;
    if (walk->values == 0)
        huffman_table_end(walk);
    return walking;
}

// A Huffman table's symbols; a DC table's are the sizes of differences.
int huffman_symbol(Walk *walk, int byte)
{
    if (byte > walk->largest)
        walk->largest = byte;
    if (--walk->values == 0)
        huffman_table_end(walk);
    return walking;
}

// Arithmetic-coding conditioning: pairs of class and destination, and a
// value (DC: lower bound no higher than the upper; AC: a band from 1 to 63).
int conditioning_byte(Walk *walk, long index, int byte)
{
    if (index % 2 == 0) {
        walk->high = byte;
        return byte >> 4 > 1 || (byte & 0x0F) > 3 ? JPG_CORRUPT : walking;
    }
    bool dc = walk->high >> 4 == 0;
    return (dc ? (byte & 0x0F) <= byte >> 4 : byte >= 1 && byte <= 63) ? walking : JPG_CORRUPT;
}

// DRI: the restart interval. DNL: the frame's number of lines, when its
// header left it 0; a count that is not 0.
int two_byte_field(Walk *walk, long index, int byte)
{
    if (index == 0) {
        walk->high = byte;
        return walking;
    }
    int value = walk->high << 8 | byte;
    if (walk->marker == dri) {
        walk->image.restart_interval = value;
        return walking;
    }
    if (value == 0)
        return JPG_CORRUPT;
    walk->image.lines = value;
    return walking;
}

// --- Segments --------------------------------------------------------------

// One byte of a checked segment's body, at index from the body's start.
int body_byte(Walk *walk, long index, int byte)
{
    switch (walk->marker) {
    case sos:
        return scan_byte(walk, index, byte);
    case dqt:
        return quantisation_table_byte(walk, byte);
    case dht:
        return walk->unit < huffman_header ? huffman_header_byte(walk, byte)
                                           : huffman_symbol(walk, byte);
    case dac:
        return conditioning_byte(walk, index, byte);
    case dri:
    case dnl:
        return two_byte_field(walk, index, byte);
    default:
        return frame_byte(walk, index, byte);
    }
}

bool checks_body(int marker)
{
    return is_frame(marker) || marker == sos || marker == dqt || marker == dht || marker == dac ||
           marker == dri || marker == dnl;
}

// The body's bytes that can be taken unread at once: all of a body that is
// not the walk's business (an Exif thumbnail's markers included), or the
// values of a quantisation table; 0 when the next byte must be read.
long unread_run(const Walk *walk)
{
    if (!checks_body(walk->marker))
        return walk->left;
    return walk->marker == dqt ? walk->values : 0;
}

// The length's checks that need no field: the fixed lengths of DRI and
// DNL, and DAC's pairs.
int open_body(Walk *walk)
{
    walk->unit = 0;
    walk->values = 0;
    if ((walk->marker == dri || walk->marker == dnl) && walk->length != 2)
        return JPG_CORRUPT;
    if (walk->marker == dac && walk->length % 2 != 0)
        return JPG_CORRUPT;
    if (is_frame(walk->marker))
        open_frame(walk);
    return walking;
}

// The body is taken: it must have held its fields exactly. A scan's header
// is followed by its entropy-coded data; any other segment by a marker.
int close_body(Walk *walk)
{
    walk->phase = Phase::marker_prefix;
    if (walk->marker == sos) {
        walk->phase = Phase::entropy_data;
        return scan_end(walk);
    }
    if (is_frame(walk->marker))
        return walk->length >= 6 ? walking : JPG_CORRUPT;
    if (walk->marker == dht)
        return walk->unit == 0 ? walking : JPG_CORRUPT;
    return walking;
}

const unsigned char *take_body(Walk *walk, const unsigned char *pos, const unsigned char *end)
{
    while (walk->left > 0 && pos < end) {
        long run = unread_run(walk);
        if (run > 0) {
            long step = end - pos < run ? end - pos : run;
            pos += step;
            walk->left -= step;
            if (walk->marker == dqt)
                quantisation_values_taken(walk, step);
            continue;
        }
        long index = walk->length - walk->left;
        walk->left--;
        walk->answer = body_byte(walk, index, *pos++);
        if (walk->answer != walking)
            return pos;
    }
    if (walk->left == 0)
        walk->answer = close_body(walk);
    return pos;
}

// --- Markers ---------------------------------------------------------------

// Whether the image's number of lines is known by its end, from the frame
// header or a DNL segment. A hierarchical image's frames take their sizes
// from DHP, which the walk steps over unread: it is not held to this,
// rather than judged by a field that the walk does not check.
bool lines_known(const Image *image)
{
    return image->hierarchical || image->lines > 0;
}

// A marker's code, where a marker belongs: end-of-image ends the walk; a
// marker with a segment opens it; one without (TEM, a restart marker out
// of a scan) is stepped over. A second start-of-image, a frame after the
// frame, a scan before it, DHP late, EXP or a differential frame outside
// a hierarchical image, or a reserved code is corrupt: JPG and JPG0 to JPG13 are kept
// for extensions that no decoder of this format reads, and decoders
// refuse them.
int marker_code(Walk *walk, int code)
{
    const Image *image = &walk->image;
    if (code == eoi)
        return image->has_scan && lines_known(image) ? JPG_WHOLE : JPG_CORRUPT;
    if (code == tem || (code >= rst0 && code <= rst7)) {
        walk->phase = Phase::marker_prefix;
        return walking;
    }
    bool known = checks_body(code) || code == dhp || code == exp_ ||
                 (code >= app0 && code <= app15) || code == com;
    if (!known || (is_frame(code) && image->has_frame && !image->hierarchical))
        return JPG_CORRUPT;
    if (code == sos && !image->has_frame)
        return JPG_CORRUPT; // as libjpeg refuses it, before its length
    if ((code == exp_ || is_differential_frame(code)) && !image->hierarchical)
        return JPG_CORRUPT;
    if (code == dhp) {
        if (image->has_frame)
            return JPG_CORRUPT;
        walk->image.hierarchical = true;
    }
    walk->marker = code;
    walk->phase = Phase::length_high;
    return walking;
}

// --- Entropy-coded data ----------------------------------------------------

// Blocks of bytes in GCC's portable vector types: sixteen bytes, the SSE2
// that every x86-64 CPU has (or scalar code where a target has no vectors,
// as 32-bit PowerPC); thirty-two where the CPU has AVX2.
using Block16 = unsigned char __attribute__((vector_size(16)));
using Block32 = unsigned char __attribute__((vector_size(32)));

// Whether the blocks from pos hold a byte 0xFF that is not a stuffed
// 0xFF 0x00. (No vector crosses a call: their passing differs between
// targets.)
template <typename Block>
inline __attribute__((always_inline)) bool may_hold_marker(const unsigned char *pos, int blocks)
{
    decltype(Block{} == Block{}) found{};
    for (int i = 0; i < blocks; i++, pos += sizeof(Block)) {
        Block here, next;
        std::memcpy(&here, pos, sizeof here);
        std::memcpy(&next, pos + 1, sizeof next);
        found |= (here == 0xFF) & (next != 0);
    }
    unsigned long long words[sizeof(Block) / 8];
    std::memcpy(words, &found, sizeof words);
    unsigned long long any = 0;
    for (unsigned long long word : words)
        any |= word;
    return any != 0;
}

// Skips the blocks of entropy-coded data that hold no 0xFF other than a
// stuffed 0xFF 0x00: in a photo most 0xFF bytes are stuffed, and a marker
// is rare. Four blocks a round, then one; stops at the block that may hold
// a marker, or near the span's end.
template <typename Block>
inline __attribute__((always_inline)) const unsigned char *skip_blocks(const unsigned char *pos,
                                                                       const unsigned char *end)
{
    constexpr long width = sizeof(Block);
    while (end - pos > 4 * width && !may_hold_marker<Block>(pos, 4))
        pos += 4 * width;
    while (end - pos > width && !may_hold_marker<Block>(pos, 1))
        pos += width;
    return pos;
}

const unsigned char *skip_plain_data_16(const unsigned char *pos, const unsigned char *end)
{
    return skip_blocks<Block16>(pos, end);
}

// The loader picks the AVX2 form where the CPU has it (jpg_cpu.h).
#ifdef QOR_PICKS_BY_CPU
__attribute__((target("avx2"))) const unsigned char *skip_plain_data_32(const unsigned char *pos,
                                                                        const unsigned char *end)
{
    return skip_blocks<Block32>(pos, end);
}

using SkipPlainData = const unsigned char *(const unsigned char *, const unsigned char *);

extern "C" SkipPlainData *qor_pick_skip_plain_data()
{
    return CPU_FEATURE_ACTIVE(AVX2) ? skip_plain_data_32 : skip_plain_data_16;
}

__attribute__((ifunc("qor_pick_skip_plain_data"))) const unsigned char *
skip_plain_data(const unsigned char *pos, const unsigned char *end);
#else
const unsigned char *skip_plain_data(const unsigned char *pos, const unsigned char *end)
{
    return skip_plain_data_16(pos, end);
}
#endif

// Steps over entropy-coded data to the next 0xFF.
const unsigned char *take_entropy_data(Walk *walk, const unsigned char *pos,
                                       const unsigned char *end)
{
    const unsigned char *from = pos;
    pos = skip_plain_data(pos, end);
    const void *found = std::memchr(pos, marker_prefix, static_cast<size_t>(end - pos));
    const unsigned char *ff = found ? static_cast<const unsigned char *>(found) : end;
    if (ff > from)
        walk->has_data = true;
    if (!found)
        return end;
    walk->phase = Phase::entropy_ff;
    return ff + 1;
}

// Huffman coding spends at least a bit on each MCU, so its scans and
// restart intervals hold at least a byte. Arithmetic coding drops the zero
// bytes at the end of its data, which may leave none.
bool data_missing(const Walk *walk)
{
    return !walk->has_data && !walk->image.arithmetic;
}

// The byte after 0xFF in entropy-coded data: a stuffed 0x00 is data; fill
// bytes 0xFF may come before a marker; each restart marker must be the
// next of the cycle RST0 to RST7 in a scan whose restart interval is in
// force, and must follow data; any other marker ends the scan, which must
// hold data (after a restart marker, the last interval may be empty).
int entropy_marker(Walk *walk, int byte)
{
    if (byte == marker_prefix)
        return walking;
    walk->phase = Phase::entropy_data;
    if (byte == 0) {
        walk->has_data = true;
        return walking;
    }
    if (byte < rst0 || byte > rst7) {
        if (data_missing(walk) && !walk->restarted)
            return JPG_CORRUPT;
        return marker_code(walk, byte);
    }
    if (data_missing(walk) || walk->image.restart_interval == 0 ||
        byte != rst0 + walk->next_restart)
        return JPG_CORRUPT;
    walk->next_restart = (walk->next_restart + 1) % 8;
    walk->has_data = false;
    walk->restarted = true;
    return walking;
}

// --- The walk --------------------------------------------------------------

// One byte where the walk waits for a byte of a marker or of a length.
int marker_byte(Walk *walk, int byte)
{
    switch (walk->phase) {
    case Phase::signature_first:
        walk->phase = Phase::signature_second;
        return byte == marker_prefix ? walking : JPG_NOT_JPEG;
    case Phase::signature_second:
        walk->phase = Phase::marker_prefix;
        return byte == soi ? walking : JPG_NOT_JPEG;
    case Phase::marker_prefix:
        walk->phase = Phase::marker_code;
        return byte == marker_prefix ? walking : JPG_CORRUPT;
    case Phase::marker_code:
        if (byte == marker_prefix)
            return walking;
        return byte == 0 ? JPG_CORRUPT : marker_code(walk, byte);
    case Phase::length_high:
        walk->high = byte;
        walk->phase = Phase::length_low;
        return walking;
    case Phase::entropy_ff:
        return entropy_marker(walk, byte);
    case Phase::length_low:
    default: // the phases of spans are not taken a byte at a time
        walk->length = (walk->high << 8 | byte) - 2L;
        walk->left = walk->length;
        walk->phase = Phase::body;
        return walk->length < 0 ? JPG_CORRUPT : open_body(walk);
    }
}

// Takes bytes from the span until it is used up or the answer is final;
// returns how many it took. A span is at most PTRDIFF_MAX bytes long.
size_t take(Walk *walk, const unsigned char *data, size_t size)
{
    const unsigned char *pos = data, *end = data + size;
    while (walk->answer == walking && pos < end) {
        if (walk->phase == Phase::body)
            pos = take_body(walk, pos, end);
        else if (walk->phase == Phase::entropy_data)
            pos = take_entropy_data(walk, pos, end);
        else
            walk->answer = marker_byte(walk, *pos++);
    }
    // A segment whose body is empty is closed at once, whatever follows.
    if (walk->answer == walking && walk->phase == Phase::body && walk->left == 0)
        walk->answer = close_body(walk);
    size_t taken = static_cast<size_t>(pos - data);
    walk->taken += taken;
    return taken;
}

// The answer at the end of the bytes: none yet, or the first two missing,
// is not JPEG; cut short past them, truncated.
int end_of_bytes(const Walk *walk)
{
    if (walk->answer != walking)
        return walk->answer;
    if (walk->phase == Phase::signature_first || walk->phase == Phase::signature_second)
        return JPG_NOT_JPEG;
    return JPG_TRUNCATED;
}

Walk *walk_of(jpg_checker *checker)
{
    return std::launder(reinterpret_cast<Walk *>(checker));
}

const Walk *walk_of(const jpg_checker *checker)
{
    return std::launder(reinterpret_cast<const Walk *>(checker));
}

} // namespace

void jpg_checker_init(jpg_checker *checker)
{
    Walk *walk = new (checker) Walk{};
    walk->answer = walking;
    walk->phase = Phase::signature_first;
}

int jpg_checker_feed(jpg_checker *checker, const void *data, size_t size)
{
    Walk *walk = walk_of(checker);
    const auto *bytes = static_cast<const unsigned char *>(data);
    // Spans of at most PTRDIFF_MAX bytes, so that the difference of two
    // pointers into one fits.
    while (size > 0 && walk->answer == walking) {
        size_t span = size < PTRDIFF_MAX ? size : PTRDIFF_MAX;
        take(walk, bytes, span);
        bytes += span;
        size -= span;
    }
    return walk->answer == walking ? JPG_NEED_MORE : walk->answer;
}

int jpg_checker_finish(jpg_checker *checker)
{
    Walk *walk = walk_of(checker);
    walk->answer = end_of_bytes(walk);
    return walk->answer;
}

uint64_t jpg_checker_end(const jpg_checker *checker)
{
    const Walk *walk = walk_of(checker);
    return walk->answer == JPG_WHOLE ? walk->taken : 0;
}

int jpg_check(qor_stream *stream)
{
    jpg_checker checker;
    jpg_checker_init(&checker);
    Walk *walk = walk_of(&checker);
    for (;;) {
        const unsigned char *bytes = nullptr;
        int n = qor_stream_peek(stream, &bytes);
        if (n < 0)
            return -1;
        if (n == 0)
            return end_of_bytes(walk);
        qor_stream_consume(stream, static_cast<int>(take(walk, bytes, static_cast<size_t>(n))));
        if (walk->answer != walking)
            return walk->answer;
    }
}

int jpg_check_buffer(const void *data, size_t size)
{
    jpg_checker checker;
    jpg_checker_init(&checker);
    return jpg_checker_feed(&checker, data, size);
}

uint64_t jpg_checker_taken(const jpg_checker *checker)
{
    return walk_of(checker)->taken;
}
