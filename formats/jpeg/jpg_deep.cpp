// SPDX-License-Identifier: MIT
// The deep level of the check: the structure walk, run beside a decoder of
// the entropy-coded data that holds it to what libjpeg-turbo's full decode
// holds it to. The decoder reads the segments it needs (frame, scans,
// Huffman tables, conditioning, restart interval) in full, and the data of
// each scan, unstuffed, into a buffer that it decodes MCU by MCU; it
// decodes an MCU only once the buffer holds as many bytes as the largest
// MCU can take, or the data's ending marker has come, so that it stops
// between MCUs and every piece size gives the same answer.
#include <qor/jpg.h>

#include "jpg_cpu.h"
#include "jpg_walk.h"
#include "qor_stream_internal.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// JPG_DEEP_MEMORY_DEFAULT, whose C cast C++ warns about.
constexpr size_t default_memory_limit = size_t{256} << 20;

// Not an answer yet.
constexpr int going = -2;

enum : unsigned char {
    sof0 = 0xC0,
    sof1 = 0xC1,
    sof2 = 0xC2,
    dht = 0xC4,
    sof9 = 0xC9,
    sof10 = 0xCA,
    dac = 0xCC,
    rst0 = 0xD0,
    rst7 = 0xD7,
    soi = 0xD8,
    eoi = 0xD9,
    sos = 0xDA,
    dnl = 0xDC,
    dri = 0xDD,
    dhp = 0xDE,
    marker_prefix = 0xFF,
};

constexpr int max_components = 10; // as many as libjpeg decodes
constexpr int max_scan_components = 4;
constexpr int max_blocks = 10;
constexpr int segment_capacity = 65536;
// The unstuffed data: room for the bytes that an MCU may take beyond
// those decoded; and zeros after its end, enough for an MCU decoded past
// the end (which is then at fault) to read nothing else.
constexpr size_t data_capacity = size_t{128} << 10;
constexpr size_t data_padding = 4096;
// The most bytes an MCU can take: Huffman coding spends at most 64 codes
// of 16 bits and values of 15 on a block; arithmetic coding at most some
// 2300 decisions of two bytes each.
constexpr size_t huffman_mcu_bytes = 4096;
constexpr size_t arithmetic_mcu_bytes = 48u << 10;
constexpr int lookahead = 10;
// The AC codes' look-up of two symbols at once.
constexpr int pair_lookahead = 11;
// A sequential scan's look-up of two codes at once (see CodePair).
constexpr int code_pair_lookahead = 11;

enum class Phase : unsigned char {
    signature,
    marker_prefix,
    marker_code,
    length_high,
    length_low,
    body,
    entropy,
    entropy_ff,
    done,
};

// A Huffman table, as the decoder reads it: codes of up to lookahead bits
// from one look-up, longer ones by their canonical order.
struct Huffman {
    bool defined;
    uint16_t fast[1 << lookahead]; // length << 8 | symbol; 0: longer, or no code
    // The same codes as a sequential scan skips them: the bits of the code
    // and its value, the code's length << 8, and for an AC code the
    // coefficients it moves on by << 16 (0: end of block) and its run of
    // zeros << 24.
    uint32_t step[1 << lookahead];
    bool dc;
    int32_t maxcode[18]; // the largest code of each length, -1: none
    int32_t offset[17];  // index in values of a length's first code, less that code
    unsigned char values[256];
};

struct Component {
    int id;
    int h, v;
    int table_quant;
    uint32_t width_blocks, height_blocks; // its own blocks, unpadded
    uint64_t *nonzero;                    // a progressive image's: a bit per coefficient
    int dc_predict;                       // arithmetic: the last DC difference's context
    int dc_last;
};

struct ScanComponent {
    int index; // in the frame
    int dc, ac;
};

// The QM decoder of arithmetic coding, and its adaptive contexts.
struct Arithmetic {
    uint32_t c, a;
    int ct;
    unsigned char dc_stats[4][64];
    unsigned char ac_stats[4][256];
    unsigned char fixed; // the context of decisions coded at one half
    unsigned char dc_l[4], dc_u[4], ac_k[4];
};

// A progressive first scan's pair look-up entry: a pair_entry, with the
// coefficients that the codes make non-zero, and whether the
// second code ends the block.
struct FirstPair {
    uint64_t fields; // those of a pair entry, the advance a last end of block's not counted
    uint32_t marks;  // the coefficients made non-zero, from the first's place
    bool ends;       // the second code is an end of block (of no run)
};

// A sequential scan's look-up of the one or two codes that the next
// code_pair_lookahead bits begin with: a first code of up to 11 bits, and
// then, where those bits hold it whole, a second, an AC code of up to 9
// bits, their values' bits counted, not read. Taking them, libjpeg's
// reader fills at the first of four places where it holds fewer bits than
// it wants there (see code_pair).
struct CodePair {
    unsigned char bits;    // the codes' and their values' bits
    unsigned char advance; // the coefficients they move on by; 64: the block ends
    unsigned char limit;   // they count only before this coefficient; 0: never
    // The bits that the reader must hold at the pair's start to pass each
    // place (never fewer than for the place before), less one; and how far
    // each place lies past the one before.
    unsigned char short_of[4];
    unsigned char holds; // to pass the last place
    unsigned char apart[3];
    unsigned char tail; // the bits past the last place
};

// The tables of a block of a sequential scan.
struct BlockCodes {
    const Huffman *dc, *ac;
    const CodePair *start; // Deep::block_starts
    const CodePair *pairs; // Deep::ac_pairs
};

struct Deep {
    size_t memory_limit;
    int answer;
    Phase phase;
    // The segment being read.
    int marker;
    int high;
    size_t length, got;
    unsigned char segment[segment_capacity];
    // The frame.
    bool has_frame, progressive, arithmetic, supported;
    int precision;
    uint32_t lines, width;
    int components;
    Component component[max_components];
    int hmax, vmax;
    uint32_t mcus_wide, mcus_high;
    uint64_t *memory;
    size_t memory_size;
    Huffman huffman[2][4];
    unsigned char conditioning[2][4]; // DAC: DC L | U << 4, AC Kx
    uint32_t restart_interval;
    bool single_scan; // a sequential first scan of every component came
    // The scan.
    int scan_number;
    int scan_count;
    ScanComponent scan[max_scan_components];
    int ss, se, ah, al;
    int blocks_in_mcu;
    int block_component[max_blocks]; // index into scan of each block of an MCU
    int block_x[max_blocks], block_y[max_blocks];
    uint64_t scan_mcus, mcu; // MCUs the scan holds, those decoded
    uint32_t scan_mcus_wide; // its MCUs in a row
    uint32_t mcu_x, mcu_y;   // the current MCU's place in the scan
    uint64_t interval_left;  // MCUs left in the restart interval
    int next_restart;
    uint32_t eobrun;
    int dc_pred[max_scan_components];
    // The unstuffed data of the restart interval or scan being read: bits
    // before bit are taken, the reader as libjpeg's would be has read to
    // ahead; ended once its marker has come.
    size_t size;
    uint64_t bit, ahead;
    bool ended, hit_marker;
    bool cut; // the bytes have ended inside the data
    // Bytes that libjpeg has dropped unread and not yet reported: it
    // reports them when it next looks for a marker.
    uint64_t discarded;
    int ending_marker;
    Arithmetic qm;
    // How far the image decoded.
    uint64_t decoded;
    uint32_t fault_row, fault_scan;
    bool faulted;
    // Last, so that a reset clears all that comes before it.
    unsigned char data[data_capacity + data_padding];
    // For each AC table, the pair look-up of a progressive first scan
    // (see FirstPair); built with the table, so not cleared.
    FirstPair first_pairs[4][1 << pair_lookahead];
    // For each AC table, its codes two at a time (see CodePair); built
    // with the table, so not cleared.
    CodePair ac_pairs[4][1 << code_pair_lookahead];
    // For each component of a sequential scan, a block's DC code and its
    // first AC code (see CodePair); built when the scan starts.
    CodePair block_starts[max_scan_components][1 << code_pair_lookahead];
};

} // namespace

struct jpg_deep_checker {
    jpg_checker walk;
    Deep deep;
};

namespace {

// --- Reading bits --------------------------------------------------------

uint64_t load_big_endian(const unsigned char *p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

uint64_t data_bits(const Deep *deep)
{
    return uint64_t{deep->size} * 8;
}

// The Huffman-coded data's reader, held in registers while a run of MCUs
// decodes: a word of bits, left-aligned, loaded eight bytes at a time
// without a branch (the data is unstuffed, and zeros follow its end).
// Beside it, what libjpeg's own reader holds: libjpeg fills its 64-bit
// buffer to at least 57 bits whenever it holds fewer than it needs, and
// where it has read to decides whether the bytes left at the end of an
// interval or a scan are "extraneous", and whether it met the marker.
struct Reader {
    const unsigned char *data;
    size_t next;     // the next byte to load
    uint64_t word;   // bits, left-aligned
    int count;       // bits in word
    int64_t ahead;   // bits that libjpeg's reader holds
    uint64_t end;    // bits of data
    bool ended;      // whether the data's marker has come
    bool hit_marker; // whether libjpeg's reader has met it
};

Reader open_reader(const Deep *deep)
{
    Reader r{};
    r.data = deep->data;
    r.next = static_cast<size_t>(deep->bit >> 3);
    // Seven bytes' bits counted, so that a refill shifts by less than 64.
    r.word = load_big_endian(r.data + r.next) << (deep->bit & 7);
    r.count = 56 - static_cast<int>(deep->bit & 7);
    r.next += 7;
    r.ahead = static_cast<int64_t>(deep->ahead - deep->bit);
    r.end = data_bits(deep);
    r.ended = deep->ended;
    r.hit_marker = deep->hit_marker;
    return r;
}

inline uint64_t position(const Reader &r)
{
    return uint64_t{r.next} * 8 - static_cast<unsigned>(r.count);
}

void close_reader(Deep *deep, const Reader &r)
{
    deep->bit = position(r);
    deep->ahead = deep->bit + static_cast<uint64_t>(r.ahead);
    deep->hit_marker = r.hit_marker;
}

// At least 32 bits in the word.
inline void refill(Reader &r)
{
    if (r.count >= 32)
        return;
    r.word |= load_big_endian(r.data + r.next) >> r.count;
    r.next += static_cast<size_t>((63 - r.count) >> 3);
    r.count |= 56;
}

inline void consume(Reader &r, int bits)
{
    r.word <<= bits;
    r.count -= bits;
    r.ahead -= bits;
}

// libjpeg's reader reading to `to` (a bit position), or to the end of the
// data, where it meets the marker if it would read past it.
inline void libjpeg_reads_to(Reader &r, uint64_t to)
{
    if (to > r.end) {
        to = r.end;
        r.hit_marker = r.ended;
    }
    r.ahead = static_cast<int64_t>(to - position(r));
}

// libjpeg's reader when it holds fewer than `bits`: it fills.
inline void libjpeg_needs(Reader &r, int bits)
{
    if (r.ahead < bits)
        libjpeg_reads_to(r, (position(r) + 57 + 7) & ~uint64_t{7});
}

// libjpeg's reader on a bad code: past the eighth bit it reads one at a
// time, filling when it has none left, and gives up only at the 17th, one
// past the longest code; so where it holds just 16 it fills first. (Far
// from the data's end, where the fast path decodes, no fill meets it.)
void libjpeg_reads_bad_code(Reader &r)
{
    libjpeg_needs(r, 9);
    if (r.ahead < 17)
        libjpeg_reads_to(r, position(r) + static_cast<uint64_t>(r.ahead) + 64);
}

inline int get_bits(Reader &r, int bits)
{
    if (bits == 0)
        return 0;
    libjpeg_needs(r, bits);
    refill(r);
    int value = static_cast<int>(r.word >> (64 - bits));
    consume(r, bits);
    return value;
}

// A code longer than the look-up's: found by its length's largest code.
int long_code(uint64_t word, const Huffman *table)
{
    int length = lookahead + 1;
    while (length <= 16 && static_cast<int32_t>(word >> (64 - length)) > table->maxcode[length])
        length++;
    return length;
}

// A symbol from table, or -1 for a code that it does not hold.
inline int decode_symbol(Reader &r, const Huffman *table)
{
    libjpeg_needs(r, 8);
    refill(r);
    unsigned entry = table->fast[r.word >> (64 - lookahead)];
    int length = static_cast<int>(entry >> 8);
    if (length == 0) {
        length = long_code(r.word, table);
        if (length > 16) {
            libjpeg_reads_bad_code(r);
            return -1;
        }
    }
    // libjpeg reads codes longer than 8 bits one bit at a time, filling
    // when it has none left.
    if (length > 8) {
        libjpeg_needs(r, 9);
        if (r.ahead < length)
            libjpeg_reads_to(r, position(r) + static_cast<uint64_t>(r.ahead) + 64);
    }
    if (entry != 0) {
        consume(r, length);
        return static_cast<int>(entry & 0xFF);
    }
    int code = static_cast<int>(r.word >> (64 - length));
    consume(r, length);
    return table->values[(table->offset[length] + code) & 0xFF];
}

// --- Huffman tables ------------------------------------------------------

// Builds the decoding table from the counts of codes by length and their
// symbols. The walk has checked that the codes fit.
// A code's step (see Huffman::step).
uint32_t code_step(bool dc, int length, int symbol)
{
    if (dc)
        return static_cast<uint32_t>((length + (symbol > 16 ? 16 : symbol)) | length << 8);
    int run = symbol >> 4, size = symbol & 15;
    int advance = size != 0 || run == 15 ? run + 1 : 0;
    return static_cast<uint32_t>((length + size) | length << 8 | advance << 16 | run << 24);
}

void build_huffman(Huffman *table, bool dc, const unsigned char *counts,
                   const unsigned char *symbols)
{
    std::memset(table, 0, sizeof *table);
    table->defined = true;
    table->dc = dc;
    int32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 16; length++) {
        int count = counts[length - 1];
        table->offset[length] = index - code;
        for (int i = 0; i < count; i++, index++, code++) {
            table->values[index] = symbols[index];
            if (length <= lookahead) {
                int shift = lookahead - length;
                for (int fill = 0; fill < 1 << shift; fill++) {
                    table->fast[code << shift | fill] =
                        static_cast<uint16_t>(length << 8 | symbols[index]);
                    table->step[code << shift | fill] = code_step(dc, length, symbols[index]);
                }
            }
        }
        table->maxcode[length] = count > 0 ? code - 1 : -1;
        code <<= 1;
    }
    table->maxcode[17] = INT32_MAX;
}

// An entry of a progressive first scan's pair look-up (see FirstPair),
// its fields PairField's: a code of up to 8 bits and its value's bits,
// and then, if the look-up's bits hold it whole, the code of the next, of
// up to 8 bits too.
uint64_t pair_entry(uint32_t first, uint32_t second)
{
    auto bits = [](uint32_t step) { return step & 0xFF; };
    auto length = [](uint32_t step) { return step >> 8 & 0xFF; };
    // An end of block moves on past the last coefficient.
    auto advance = [](uint32_t step) { return (step >> 16 & 0xFF) != 0 ? step >> 16 & 0xFF : 64; };
    if (first == 0 || length(first) > 8)
        return 0;
    uint32_t limit = second != 0 ? 64 - advance(first) : 64;
    uint64_t pair[8] = {bits(first) + bits(second),
                        advance(first) + (second != 0 ? advance(second) : 0),
                        limit,
                        bits(first),
                        length(first),
                        second != 0 ? 8u : 0u,
                        bits(second),
                        length(second)};
    uint64_t entry = 0;
    for (int i = 0; i < 8; i++)
        entry |= pair[i] << (8 * i);
    return entry;
}

// A code's step (see Huffman::step) from a pair look-up's bits, where the
// look-up holds it whole and it is no longer than `longest`; else 0.
uint32_t short_step(const Huffman *table, uint32_t bits, int room, int longest)
{
    uint32_t step = table->step[bits >> (code_pair_lookahead - lookahead)];
    if (step == 0) {
        uint64_t word = uint64_t{bits} << (64 - code_pair_lookahead);
        int length = long_code(word, table);
        if (length > code_pair_lookahead)
            return 0;
        int code = static_cast<int>(word >> (64 - length));
        step = code_step(table->dc, length, table->values[(table->offset[length] + code) & 0xFF]);
    }
    int length = static_cast<int>(step >> 8 & 0xFF);
    return length <= longest && length <= room ? step : 0;
}

// The coefficients that an AC code's step moves on by: 64 for an end of
// block.
int step_advance(uint32_t step)
{
    int advance = static_cast<int>(step >> 16 & 0xFF);
    return advance != 0 ? advance : 64;
}

// Adds to the `count` places those where libjpeg's reader, taking a code
// of `length` bits and its value, `bits` in all, from `at` bits on, fills
// if it holds too few bits: each as how far on it lies, and the bits that
// the reader must hold from the start to pass it. It wants 8 bits before
// a code; a code of more than 8 bits it reads one bit at a time past the
// eighth, wanting 9 at first and filling again where it runs out, which
// it does at a bit past the ninth only where it held just that many;
// past the code it wants the value's bits. Returns the places' count.
int code_places(int (*places)[2], int count, int at, int length, int bits)
{
    auto place = [&](int offset, int wants) {
        places[count][0] = at + offset;
        places[count++][1] = at + offset + wants;
    };
    place(0, length > 8 ? 9 : 8);
    for (int runs_out = 9; runs_out < length; runs_out++)
        place(runs_out, 1);
    place(length, bits - length);
    return count;
}

// A pair look-up entry (see CodePair) from the first code's step, what it
// moves on by, and the second's step (0: none).
CodePair code_pair(uint32_t first, int advance, uint32_t second)
{
    auto bits = [](uint32_t step) { return static_cast<int>(step & 0xFF); };
    auto length = [](uint32_t step) { return static_cast<int>(step >> 8 & 0xFF); };
    auto byte = [](int value) { return static_cast<unsigned char>(value); };
    CodePair pair{};
    if (first == 0)
        return pair;
    int places[4][2];
    int count = code_places(places, 0, 0, length(first), bits(first));
    pair.bits = byte(bits(first));
    pair.advance = byte(advance);
    pair.limit = 64;
    if (second != 0) {
        count = code_places(places, count, bits(first), length(second), bits(second));
        pair.bits = byte(bits(first) + bits(second));
        pair.advance = byte(advance + step_advance(second));
        pair.limit = byte(64 - advance);
    }
    // The last place again where there are fewer than four; the bits
    // wanted to pass each never fewer than for the one before.
    for (; count < 4; count++) {
        places[count][0] = places[count - 1][0];
        places[count][1] = places[count - 1][1];
    }
    for (int i = 1; i < 4; i++)
        places[i][1] = places[i][1] > places[i - 1][1] ? places[i][1] : places[i - 1][1];
    for (int i = 0; i < 4; i++)
        pair.short_of[i] = byte(places[i][1] - 1);
    for (int i = 0; i < 3; i++)
        pair.apart[i] = byte(places[i + 1][0] - places[i][0]);
    pair.holds = byte(places[3][1]);
    pair.tail = byte(pair.bits - places[3][0]);
    return pair;
}

// The pair look-up of codes from table `first` and then AC codes from
// `ac`: for a block's start the first is a DC table, whose code moves on
// to the first AC coefficient.
void build_code_pairs(CodePair *pairs, const Huffman *first, const Huffman *ac)
{
    constexpr uint32_t size = 1u << code_pair_lookahead;
    for (uint32_t bits = 0; bits < size; bits++) {
        uint32_t step = short_step(first, bits, code_pair_lookahead, 11), second = 0;
        int advance = first->dc ? 1 : step_advance(step);
        int used = static_cast<int>(step & 0xFF);
        // After a code of more than 9 bits, no second: four places at most.
        bool followed = step != 0 && advance < 64 && (step >> 8 & 0xFF) <= 9;
        if (followed && used < code_pair_lookahead)
            second = short_step(ac, (bits << used) & (size - 1), code_pair_lookahead - used, 9);
        pairs[bits] = code_pair(step, advance, second);
    }
}

// The same for a progressive first scan, whose ends of block but the
// plain one carry bits of a run, and whose codes with a value make a
// coefficient non-zero.
FirstPair first_pair_entry(uint32_t first, uint32_t second)
{
    auto length = [](uint32_t step) { return step >> 8 & 0xFF; };
    auto advance = [](uint32_t step) { return step >> 16 & 0xFF; };
    auto run = [](uint32_t step) { return step >> 24; };
    auto has_value = [](uint32_t step) { return (step & 0xFF) != (step >> 8 & 0xFF); };
    FirstPair pair{};
    if (first == 0 || length(first) > 8 || advance(first) == 0)
        return pair;
    bool ends = second != 0 && advance(second) == 0;
    if (ends && run(second) != 0)
        second = 0;
    pair.marks = has_value(first) ? uint32_t{1} << run(first) : 0;
    if (second != 0 && !ends && has_value(second))
        pair.marks |= uint32_t{1} << (advance(first) + run(second));
    pair.ends = second != 0 && ends;
    // An ending second code counts one, to keep the first inside the band.
    uint32_t second_advance = second == 0 ? 0 : ends ? 1 : advance(second);
    uint64_t entry = pair_entry(first, second);
    entry &= ~(uint64_t{0xFF} << 8 * 1);
    pair.fields = entry | uint64_t{advance(first) + second_advance} << 8 * 1;
    return pair;
}

// A table's codes of up to 8 bits, as the pair look-ups find them.
void single_codes(uint32_t *single, const unsigned char *counts, const unsigned char *symbols)
{
    int32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 8; length++) {
        for (int i = 0; i < counts[length - 1]; i++, index++, code++) {
            int shift = pair_lookahead - length;
            for (int fill = 0; fill < 1 << shift; fill++)
                single[code << shift | fill] = code_step(false, length, symbols[index]);
        }
        code <<= 1;
    }
}

void build_first_pairs(FirstPair *pairs, const unsigned char *counts, const unsigned char *symbols)
{
    constexpr int size = 1 << pair_lookahead;
    uint32_t single[size] = {};
    single_codes(single, counts, symbols);
    for (int bits = 0; bits < size; bits++) {
        uint32_t first = single[bits], second = 0;
        int used = static_cast<int>(first & 0xFF);
        if (first != 0 && used < pair_lookahead) {
            uint32_t next = single[(bits << used) & (size - 1)];
            if (next != 0 && static_cast<int>(next >> 8 & 0xFF) <= pair_lookahead - used)
                second = next;
        }
        pairs[bits] = first_pair_entry(first, second);
    }
}

// An AC table and its pair look-ups.
void build_ac(Deep *deep, int id, const unsigned char *counts, const unsigned char *symbols)
{
    build_huffman(&deep->huffman[1][id], false, counts, symbols);
    build_code_pairs(deep->ac_pairs[id], &deep->huffman[1][id], &deep->huffman[1][id]);
    build_first_pairs(deep->first_pairs[id], counts, symbols);
}

// The two standard tables of each class, for images that define none.
void build_standard_tables(Deep *deep)
{
    static const unsigned char dc_luma_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1,
                                                     1, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char dc_chroma_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1,
                                                       1, 1, 1, 0, 0, 0, 0, 0};
    static const unsigned char dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    static const unsigned char ac_luma_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3,
                                                     5, 5, 4, 4, 0, 0, 1, 0x7d};
    static const unsigned char ac_luma_symbols[162] = {
        0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
        0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
        0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
        0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
        0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
        0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
        0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
        0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
        0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
        0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
        0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
    static const unsigned char ac_chroma_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4,
                                                       7, 5, 4, 4, 0, 1, 2, 0x77};
    static const unsigned char ac_chroma_symbols[162] = {
        0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
        0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
        0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
        0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
        0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
        0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
        0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
        0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
        0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
        0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
        0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
    build_huffman(&deep->huffman[0][0], true, dc_luma_counts, dc_symbols);
    build_huffman(&deep->huffman[0][1], true, dc_chroma_counts, dc_symbols);
    build_ac(deep, 0, ac_luma_counts, ac_luma_symbols);
    build_ac(deep, 1, ac_chroma_counts, ac_chroma_symbols);
}

// --- Huffman-coded blocks ------------------------------------------------

void mark_nonzero(uint64_t *nonzero, int k)
{
    // libjpeg's order of coefficients runs on past the last with the last.
    unsigned bit = static_cast<unsigned>(k);
    *nonzero |= uint64_t{1} << (bit > 63 ? 63 : bit);
}

bool is_nonzero(uint64_t nonzero, int k)
{
    return (nonzero >> k & 1) != 0;
}

// The step of the code at the reader (see Huffman::step), or 0 for one
// that the table does not hold.
inline uint32_t next_step(Reader &r, const Huffman *table)
{
    libjpeg_needs(r, 8);
    refill(r);
    uint32_t step = table->step[r.word >> (64 - lookahead)];
    if (step != 0)
        return step;
    int length = long_code(r.word, table);
    if (length > 16) {
        libjpeg_reads_bad_code(r);
        return 0;
    }
    int code = static_cast<int>(r.word >> (64 - length));
    return code_step(table->dc, length, table->values[(table->offset[length] + code) & 0xFF]);
}

// Takes the code and its value bits, as libjpeg's reader would read them:
// codes longer than 8 bits one bit at a time, filling when it has none
// left; the value bits filling when it holds fewer.
inline void take_step(Reader &r, uint32_t step)
{
    int bits = static_cast<int>(step & 0xFF), length = static_cast<int>(step >> 8 & 0xFF);
    if (length > 8) {
        libjpeg_needs(r, 9);
        if (r.ahead < length)
            libjpeg_reads_to(r, position(r) + static_cast<uint64_t>(r.ahead) + 64);
    }
    // (Past the code, libjpeg holds fewer than the value's bits only if it
    // has a value to read, or if the code ran past the data's end.)
    if (r.ahead < bits)
        libjpeg_reads_to(r, (position(r) + static_cast<unsigned>(length) + 57 + 7) & ~uint64_t{7});
    consume(r, bits);
}

// Far from the data's end, the same without a branch on the reader: the
// word refilled at every code (a code and its value take at most 32
// bits), and libjpeg's reader emulated by selects. Its fill from C reads
// to the byte boundary at or past C + 57, 57 + ((count - 1) & 7) bits on.
inline int64_t libjpeg_fill_from(const Reader &r, int skipped)
{
    return skipped + 57 + ((r.count - skipped - 1) & 7);
}

// libjpeg's reader before a code, where it fills if it holds fewer than 8
// bits: by masks, not a branch, for whether it fills follows the data and
// would be guessed wrong at every fill.
inline void libjpeg_needs_code(Reader &r)
{
    int64_t fills = -static_cast<int64_t>(r.ahead < 8);
    r.ahead = (libjpeg_fill_from(r, 0) & fills) | (r.ahead & ~fills);
}

inline void refill_always(Reader &r)
{
    r.word |= load_big_endian(r.data + r.next) >> r.count;
    r.next += static_cast<size_t>((63 - r.count) >> 3);
    r.count |= 56;
}

inline uint32_t fast_step(Reader &r, const Huffman *table)
{
    libjpeg_needs_code(r);
    // The word holds 24 bits at least: the look-up needs no refill, which
    // runs beside it.
    uint64_t index = r.word >> (64 - lookahead);
    refill_always(r);
    uint32_t step = table->step[index];
    if (step != 0)
        return step;
    int length = long_code(r.word, table);
    if (length > 16)
        return 0;
    int code = static_cast<int>(r.word >> (64 - length));
    return code_step(table->dc, length, table->values[(table->offset[length] + code) & 0xFF]);
}

inline void take_fast_step(Reader &r, uint32_t step)
{
    int bits = static_cast<int>(step & 0xFF), length = static_cast<int>(step >> 8 & 0xFF);
    r.ahead = length > 8 && r.ahead < 9 ? libjpeg_fill_from(r, 0) : r.ahead;
    r.ahead = r.ahead < length ? r.ahead + 64 : r.ahead;
    r.ahead = r.ahead < bits ? libjpeg_fill_from(r, length) : r.ahead;
    consume(r, bits);
}

// The step of a code longer than the look-ups', or 0 for one that the
// table does not hold.
uint32_t long_step(const Reader &r, const Huffman *table)
{
    int length = long_code(r.word, table);
    if (length > 16)
        return 0;
    int code = static_cast<int>(r.word >> (64 - length));
    return code_step(table->dc, length, table->values[(table->offset[length] + code) & 0xFF]);
}

// A field of a pair look-up's entry.
enum PairField {
    pair_bits,
    pair_advance,
    pair_limit,
    first_bits,
    first_length,
    second_need,
    second_bits,
    second_length
};

inline int field(uint64_t entry, PairField at)
{
    return static_cast<int>(entry >> (8 * at) & 0xFF);
}

// -1 where a < b, else 0: a mask to pick by, not a branch, for where
// libjpeg's reader fills follows the data and would be guessed wrong.
inline int64_t below(int64_t a, int64_t b)
{
    return (a - b) >> 63;
}

// -1 where a > b, else 0.
inline int64_t passes(int64_t a, int64_t b)
{
    return (b - a) >> 63;
}

// How far on from a pair's start libjpeg's reader fills, holding `ahead`
// bits there: at the first place that it does not pass (see CodePair),
// the places' distances summed up to it.
inline int64_t fills_at(const CodePair &pair, int64_t ahead)
{
    return (pair.apart[0] & passes(ahead, pair.short_of[0])) +
           (pair.apart[1] & passes(ahead, pair.short_of[1])) +
           (pair.apart[2] & passes(ahead, pair.short_of[2]));
}

// libjpeg's reader, holding `ahead` bits at a place where the bit count
// was `count`, after a fill `at` bits on, if it fills.
inline int64_t held_after(int64_t ahead, int count, int64_t at, int64_t fills)
{
    int64_t filled = at + 57 + ((count - at - 1) & 7);
    return ahead ^ ((ahead ^ filled) & fills);
}

inline void skip_bits(Reader &r, int bits)
{
    r.word <<= bits;
    r.count -= bits;
}

// libjpeg's reader taking the codes of a pair look-up's entry, the word's
// bit count having been `count` at its start. A fill holds 57 bits at
// least, more than the rest of the pair takes, so it fills once at most.
inline void libjpeg_takes(Reader &r, const CodePair &pair, int count)
{
    int64_t ahead = r.ahead;
    r.ahead = held_after(ahead, count, fills_at(pair, ahead), below(ahead, pair.holds)) - pair.bits;
}

// The same for two entries, one after the other: after a fill it holds
// more than both take, so it fills once at most in the two. The second's
// places count once the reader passes the first's.
inline void libjpeg_takes_two(Reader &r, const CodePair &first, const CodePair &second, int count)
{
    int64_t ahead = r.ahead, then = ahead - first.bits;
    int64_t at = fills_at(first, ahead) + (first.tail & passes(ahead, first.short_of[3])) +
                 fills_at(second, then);
    r.ahead = held_after(ahead, count, at, below(then, second.holds)) - first.bits - second.bits;
}

// One code, as the table has it: the coefficients it moves on by (0: the
// block ends), with *good made false for a code that it does not hold.
inline int take_one_code(Reader &r, const Huffman *table, bool *good)
{
    libjpeg_needs_code(r);
    uint32_t step = table->step[r.word >> (64 - lookahead)];
    if (step == 0 && (step = long_step(r, table)) == 0) {
        *good = false;
        return 0;
    }
    take_fast_step(r, step);
    return static_cast<int>(step >> 16 & 0xFF);
}

// A pair look-up's entry at coefficient *k, and then the next one where
// the block goes on and it holds it: libjpeg's reader follows after the
// second look-up, taking the two at once.
inline void take_pairs(Reader &r, const CodePair &first, const CodePair *pairs, int *k)
{
    int count = r.count;
    skip_bits(r, first.bits);
    *k += first.advance;
    if (*k >= 64) {
        libjpeg_takes(r, first, count);
        return;
    }
    CodePair second = pairs[r.word >> (64 - code_pair_lookahead)];
    refill_always(r);
    if (*k >= second.limit) {
        libjpeg_takes(r, first, count);
        return;
    }
    skip_bits(r, second.bits);
    *k += second.advance;
    libjpeg_takes_two(r, first, second, count);
}

// The AC codes of a block from coefficient k on, two at a time where the
// pair look-up holds both; one at a time, as the table has it, where a
// code is longer than the look-up's, or the first ends the block.
inline bool ac_block_fast(Reader &r, const Huffman *ac, const CodePair *pairs, int k)
{
    while (k < 64) {
        CodePair first = pairs[r.word >> (64 - code_pair_lookahead)];
        refill_always(r);
        if (k < first.limit) {
            take_pairs(r, first, pairs, &k);
            continue;
        }
        bool good = true;
        int advance = take_one_code(r, ac, &good);
        if (advance == 0)
            return good;
        k += advance;
    }
    return true;
}

// A sequential block the fast way (see sequential_mcus_fast): its DC code
// and first AC code at once where the block start's look-up holds them.
inline bool sequential_block_fast(Reader &r, const BlockCodes &codes)
{
    CodePair start = codes.start[r.word >> (64 - code_pair_lookahead)];
    refill_always(r);
    if (start.limit != 0) {
        int k = 0;
        take_pairs(r, start, codes.pairs, &k);
        return ac_block_fast(r, codes.ac, codes.pairs, k);
    }
    bool good = true;
    take_one_code(r, codes.dc, &good);
    return good && ac_block_fast(r, codes.ac, codes.pairs, 1);
}

// A sequential block: the DC difference, then the AC coefficients; a run
// that takes the block past its last coefficient ends it.
inline bool sequential_block(Reader &r, const Huffman *dc, const Huffman *ac)
{
    uint32_t step = next_step(r, dc);
    if (step == 0)
        return false;
    take_step(r, step);
    for (int k = 1; k < 64;) {
        step = next_step(r, ac);
        if (step == 0)
            return false;
        take_step(r, step);
        int advance = static_cast<int>(step >> 16 & 0xFF);
        if (advance == 0)
            break;
        k += advance;
    }
    return true;
}

inline bool dc_first_block(Reader &r, const Huffman *dc)
{
    int s = decode_symbol(r, dc);
    if (s < 0)
        return false;
    get_bits(r, s);
    return true;
}

// The same far from the data's end, as sequential_block_fast reads; a
// value of more bits than a sequential one, as the slow way takes it.
inline bool dc_first_block_fast(Reader &r, const Huffman *dc)
{
    uint32_t step = fast_step(r, dc);
    if (step == 0)
        return false;
    if ((step & 0xFF) - (step >> 8 & 0xFF) < 16) {
        take_fast_step(r, step);
        return true;
    }
    // Its look-up again, which reads nothing more.
    bool good = dc_first_block(r, dc);
    refill(r);
    return good;
}

inline bool ac_first_block(Deep *deep, Reader &r, const Huffman *ac, uint64_t *nonzero)
{
    if (deep->eobrun > 0) {
        deep->eobrun--;
        return true;
    }
    for (int k = deep->ss; k <= deep->se; k++) {
        int rs = decode_symbol(r, ac);
        if (rs < 0)
            return false;
        int run = rs >> 4, size = rs & 15;
        if (size != 0) {
            k += run;
            get_bits(r, size);
            mark_nonzero(nonzero, k);
        } else if (run == 15) {
            k += 15;
        } else {
            deep->eobrun = (1u << run) - 1;
            if (run > 0)
                deep->eobrun += static_cast<uint32_t>(get_bits(r, run));
            break;
        }
    }
    return true;
}

// The same far from the data's end, as sequential_block_fast reads.
inline bool ac_first_block_fast(Deep *deep, Reader &r, const Huffman *ac, const FirstPair *pairs,
                                uint64_t *nonzero)
{
    if (deep->eobrun > 0) {
        deep->eobrun--;
        return true;
    }
    for (int k = deep->ss; k <= deep->se;) {
        libjpeg_needs_code(r);
        uint64_t index = r.word >> (64 - pair_lookahead);
        refill_always(r);
        const FirstPair &pair = pairs[index];
        uint64_t entry = pair.fields;
        int whole = field(entry, pair_advance);
        if (whole != 0 && k + whole <= deep->se + 1) {
            int b1 = field(entry, first_bits), l1 = field(entry, first_length);
            int l2 = field(entry, second_length);
            int64_t ahead = r.ahead;
            ahead = ahead < b1 ? l1 + 57 + ((r.count - l1 - 1) & 7) : ahead;
            ahead -= b1;
            ahead = ahead < field(entry, second_need) ? 57 + ((r.count - b1 - 1) & 7) : ahead;
            ahead =
                ahead < field(entry, second_bits) ? l2 + 57 + ((r.count - b1 - l2 - 1) & 7) : ahead;
            r.ahead = ahead - field(entry, second_bits);
            r.word <<= field(entry, pair_bits);
            r.count -= field(entry, pair_bits);
            *nonzero |= uint64_t{pair.marks} << k;
            if (pair.ends)
                break;
            k += whole;
            continue;
        }
        // One code, the look-up again: it reads nothing more.
        uint32_t step = fast_step(r, ac);
        if (step == 0)
            return false;
        take_fast_step(r, step);
        int advance = static_cast<int>(step >> 16 & 0xFF), run = static_cast<int>(step >> 24);
        if (advance == 0) {
            deep->eobrun = (1u << run) - 1;
            if (run > 0)
                deep->eobrun += static_cast<uint32_t>(get_bits(r, run));
            break;
        }
        if ((step & 0xFF) != (step >> 8 & 0xFF)) // a value: the coefficient is not zero
            mark_nonzero(nonzero, k + run);
        k += advance;
    }
    return true;
}

// Bits read one at a time, as libjpeg reads correction bits: it fills
// only when it holds none, so a run of them that it holds is taken at once.
inline void skip_single_bits(Reader &r, int n)
{
    if (n <= r.ahead && n <= 22) {
        refill(r);
        consume(r, n);
        return;
    }
    while (n > 0) {
        libjpeg_needs(r, 1);
        int64_t held = r.ahead < 1 ? 1 : r.ahead;
        int take = held < n ? static_cast<int>(held) : n;
        take = take < 32 ? take : 32;
        refill(r);
        consume(r, take);
        n -= take;
    }
    refill(r); // for a look-up next, which wants its bits in the word
}

// The bits set in a word, without the helper call that a target with no
// instruction for it makes of the builtin.
inline int count_bits(uint64_t word)
{
    word -= word >> 1 & 0x5555555555555555;
    word = (word & 0x3333333333333333) + (word >> 2 & 0x3333333333333333);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<int>((word * 0x0101010101010101) >> 56);
}

// The place of the set bit of a byte after `skip` others, for each byte:
// 8 where it has too few.
struct ByteSelect {
    unsigned char place[256][8];
};

constexpr ByteSelect make_byte_select()
{
    ByteSelect select{};
    for (int byte = 0; byte < 256; byte++) {
        int found = 0;
        for (int i = 0; i < 8; i++)
            select.place[byte][i] = 8;
        for (int bit = 0; bit < 8; bit++)
            if (byte >> bit & 1)
                select.place[byte][found++] = static_cast<unsigned char>(bit);
    }
    return select;
}
constexpr ByteSelect byte_select = make_byte_select();

// The place of word's lowest set bit (word not 0): on a 32-bit target by
// halves, since a count over 64 bits would call a routine of libgcc's
// shared library, which the library does not link.
inline int lowest_set_bit(uint64_t word)
{
#if UINTPTR_MAX > 0xFFFFFFFFu
    return __builtin_ctzll(word);
#else
    auto low = static_cast<uint32_t>(word);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(static_cast<uint32_t>(word >> 32));
#endif
}

// The place of the set bit of word after `skip` others (skip < 64), or
// 64 where it has too few. After one or none, the most common, the set
// bits before it cleared, it is the lowest; else the byte that holds it
// is found from the bytes' running counts, compared all at once.
inline int select_bit(uint64_t word, int skip)
{
    if (skip <= 1) {
        word &= word - static_cast<unsigned>(skip);
        return word == 0 ? 64 : lowest_set_bit(word);
    }
    constexpr uint64_t ones = 0x0101010101010101;
    uint64_t counts = word - (word >> 1 & 0x5555555555555555);
    counts = (counts & 0x3333333333333333) + (counts >> 2 & 0x3333333333333333);
    counts = (counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0F;
    uint64_t running = counts * ones; // byte i: the bits set in bytes 0 to i
    // The bytes whose running count is at most skip: those before it.
    uint64_t before = ((uint64_t{0x80} + static_cast<unsigned>(skip)) * ones - running) & ones << 7;
    int byte = static_cast<int>(((before >> 7) * ones) >> 56);
    if (byte == 8)
        return 64;
    int earlier = byte == 0 ? 0 : static_cast<int>(running >> (8 * byte - 8) & 0xFF);
    return 8 * byte + byte_select.place[word >> (8 * byte) & 0xFF][skip - earlier];
}

// The coefficients from `from` to `to` (at most 63), as bits.
inline uint64_t band_bits(int from, int to)
{
    uint64_t upto = to >= 63 ? ~uint64_t{0} : (uint64_t{1} << (to + 1)) - 1;
    return upto & ~uint64_t{0} << from;
}

// A refinement of AC coefficients: a correction bit for each one already
// non-zero that the scan passes, new ones of size 1 (another size is
// libjpeg's "bad Huffman code"), end-of-band runs. A code's run of zeros
// ends at the zero coefficient after as many others as the run counts,
// passing non-zero ones.
// A refinement's code: its run << 4 | its size, the size's bit taken; -1
// for a code that the table does not hold.
inline int refine_symbol(Reader &r, const Huffman *ac, bool far)
{
    if (!far) {
        int rs = decode_symbol(r, ac);
        if ((rs & 15) == 1)
            get_bits(r, 1);
        return rs;
    }
    uint32_t step = fast_step(r, ac);
    if (step == 0)
        return -1;
    int size = static_cast<int>((step & 0xFF) - (step >> 8 & 0xFF));
    if (size > 1)
        return size; // refused before its bits are read
    take_fast_step(r, step);
    return static_cast<int>(step >> 24 << 4) | size;
}

// Correction bits far from the data's end, past a code that left the word
// 39 bits at least: as skip_single_bits takes them, where libjpeg fills
// once at most, when it holds none; the word keeps a look-up's bits.
inline void skip_correction_bits(Reader &r, int n)
{
    if (n > 24) {
        skip_single_bits(r, n);
        return;
    }
    r.ahead = r.ahead >= n ? r.ahead - n : libjpeg_fill_from(r, static_cast<int>(r.ahead)) - n;
    r.word <<= n;
    r.count -= n;
}

// Eight bytes stored at p, a place known only when it runs: by the
// builtin, since the C library's checked memcpy makes a call of each.
inline void store_bytes(unsigned char *p, uint64_t bytes)
{
    __builtin_memcpy(p, &bytes, sizeof bytes);
}

// The places of the zero coefficients of a band (zeros: their bits), in
// order, and after them 16 of end + 1, for a run that passes the last:
// the band's bytes' places (ByteSelect's), each moved on to its byte's
// place and written where the zeros of the bytes before it end. The
// count of zeros.
inline int list_zeros(unsigned char *at, uint64_t zeros, int end)
{
    constexpr uint64_t ones = 0x0101010101010101;
    uint64_t counts = zeros - (zeros >> 1 & 0x5555555555555555);
    counts = (counts & 0x3333333333333333) + (counts >> 2 & 0x3333333333333333);
    counts = (counts + (counts >> 4)) & 0x0F0F0F0F0F0F0F0F;
    uint64_t before = (counts * ones) << 8; // byte i: the zeros in bytes before it
    for (int byte = 0; byte < 8; byte++) {
        uint64_t places;
        std::memcpy(&places, byte_select.place[zeros >> (8 * byte) & 0xFF], sizeof places);
        places += ones * static_cast<unsigned>(8 * byte);
        store_bytes(at + (before >> (8 * byte) & 0xFF), places);
    }
    int count = static_cast<int>((counts * ones) >> 56);
    uint64_t past = ones * static_cast<unsigned>(end + 1);
    store_bytes(at + count, past);
    store_bytes(at + count + 8, past);
    return count;
}

// A refinement's block far from the data's end, of no end-of-band run
// before it. A code's run passes zero coefficients, and the band's list of
// them gives the place of the one it stops at; the coefficients that it
// passes beside those zeros are non-zero, with a correction bit each. So
// a code costs a look-up, where ac_refine_block searches and counts bits.
inline bool ac_refine_block_fast(Deep *deep, Reader &r, const Huffman *ac, uint64_t *nonzero)
{
    int k = deep->ss, se = deep->se;
    uint64_t bits = *nonzero;
    unsigned char zero_at[64 + 16];
    int zeros = list_zeros(zero_at, ~bits & band_bits(k, se), se);
    // The zeros not yet passed, and how many (a pointer, so that the place
    // of a run's stop is one load from the code's run).
    const unsigned char *next_zero = zero_at;
    for (int rest = zeros; k <= se;) {
        uint32_t step = fast_step(r, ac);
        if (step == 0)
            return false;
        int size = static_cast<int>((step & 0xFF) - (step >> 8 & 0xFF));
        uint32_t run = step >> 24;
        if (size > 1)
            return false;
        take_fast_step(r, step);
        if (size == 0 && run != 15) {
            deep->eobrun = 1u << run;
            if (run > 0)
                deep->eobrun += static_cast<uint32_t>(get_bits(r, static_cast<int>(run)));
            skip_single_bits(r, se + 1 - k - rest);
            deep->eobrun--;
            break;
        }
        int stop = next_zero[run];
        int passed = static_cast<int>(run) < rest ? static_cast<int>(run) : rest;
        skip_correction_bits(r, stop - k - passed);
        bits |= static_cast<uint64_t>(size) << (stop > 63 ? 63 : stop);
        next_zero += run + 1;
        rest -= static_cast<int>(run) + 1;
        k = stop + 1;
    }
    *nonzero = bits;
    return true;
}

inline bool ac_refine_block(Deep *deep, Reader &r, const Huffman *ac, uint64_t *nonzero, bool far)
{
    if (far && deep->eobrun == 0)
        return ac_refine_block_fast(deep, r, ac, nonzero);
    int k = deep->ss;
    if (deep->eobrun == 0) {
        for (; k <= deep->se; k++) {
            int rs = refine_symbol(r, ac, far);
            if (rs < 0)
                return false;
            int run = rs >> 4, size = rs & 15;
            if (size != 0) {
                if (size != 1)
                    return false;
            } else if (run != 15) {
                deep->eobrun = 1u << run;
                if (run > 0)
                    deep->eobrun += static_cast<uint32_t>(get_bits(r, run));
                break;
            }
            uint64_t passed = band_bits(k, deep->se);
            int stop = select_bit(~*nonzero & passed, run);
            if (stop < 64)
                passed &= (uint64_t{1} << stop) - 1;
            else
                stop = deep->se + 1;
            skip_single_bits(r, count_bits(*nonzero & passed));
            k = stop;
            if (size != 0)
                mark_nonzero(nonzero, k);
        }
    }
    if (deep->eobrun > 0) {
        if (k <= deep->se)
            skip_single_bits(r, count_bits(*nonzero & band_bits(k, deep->se)));
        deep->eobrun--;
    }
    return true;
}

// --- Arithmetic-coded blocks ---------------------------------------------

// The probability estimates: Qe << 16 | the next index after an MPS << 8 |
// whether an LPS swaps the MPS << 7 | the next index after an LPS. The
// last, outside the adaptive ones, codes decisions at one half for good.
constexpr uint32_t qe_entry(uint32_t qe, uint32_t lps, uint32_t mps, uint32_t swap)
{
    return qe << 16 | mps << 8 | swap << 7 | lps;
}
constexpr int fixed_half = 113;
constexpr uint32_t qe_table[114] = {
    qe_entry(0x5a1d, 1, 1, 1),     qe_entry(0x2586, 14, 2, 0),    qe_entry(0x1114, 16, 3, 0),
    qe_entry(0x080b, 18, 4, 0),    qe_entry(0x03d8, 20, 5, 0),    qe_entry(0x01da, 23, 6, 0),
    qe_entry(0x00e5, 25, 7, 0),    qe_entry(0x006f, 28, 8, 0),    qe_entry(0x0036, 30, 9, 0),
    qe_entry(0x001a, 33, 10, 0),   qe_entry(0x000d, 35, 11, 0),   qe_entry(0x0006, 9, 12, 0),
    qe_entry(0x0003, 10, 13, 0),   qe_entry(0x0001, 12, 13, 0),   qe_entry(0x5a7f, 15, 15, 1),
    qe_entry(0x3f25, 36, 16, 0),   qe_entry(0x2cf2, 38, 17, 0),   qe_entry(0x207c, 39, 18, 0),
    qe_entry(0x17b9, 40, 19, 0),   qe_entry(0x1182, 42, 20, 0),   qe_entry(0x0cef, 43, 21, 0),
    qe_entry(0x09a1, 45, 22, 0),   qe_entry(0x072f, 46, 23, 0),   qe_entry(0x055c, 48, 24, 0),
    qe_entry(0x0406, 49, 25, 0),   qe_entry(0x0303, 51, 26, 0),   qe_entry(0x0240, 52, 27, 0),
    qe_entry(0x01b1, 54, 28, 0),   qe_entry(0x0144, 56, 29, 0),   qe_entry(0x00f5, 57, 30, 0),
    qe_entry(0x00b7, 59, 31, 0),   qe_entry(0x008a, 60, 32, 0),   qe_entry(0x0068, 62, 33, 0),
    qe_entry(0x004e, 63, 34, 0),   qe_entry(0x003b, 32, 35, 0),   qe_entry(0x002c, 33, 9, 0),
    qe_entry(0x5ae1, 37, 37, 1),   qe_entry(0x484c, 64, 38, 0),   qe_entry(0x3a0d, 65, 39, 0),
    qe_entry(0x2ef1, 67, 40, 0),   qe_entry(0x261f, 68, 41, 0),   qe_entry(0x1f33, 69, 42, 0),
    qe_entry(0x19a8, 70, 43, 0),   qe_entry(0x1518, 72, 44, 0),   qe_entry(0x1177, 73, 45, 0),
    qe_entry(0x0e74, 74, 46, 0),   qe_entry(0x0bfb, 75, 47, 0),   qe_entry(0x09f8, 77, 48, 0),
    qe_entry(0x0861, 78, 49, 0),   qe_entry(0x0706, 79, 50, 0),   qe_entry(0x05cd, 48, 51, 0),
    qe_entry(0x04de, 50, 52, 0),   qe_entry(0x040f, 50, 53, 0),   qe_entry(0x0363, 51, 54, 0),
    qe_entry(0x02d4, 52, 55, 0),   qe_entry(0x025c, 53, 56, 0),   qe_entry(0x01f8, 54, 57, 0),
    qe_entry(0x01a4, 55, 58, 0),   qe_entry(0x0160, 56, 59, 0),   qe_entry(0x0125, 57, 60, 0),
    qe_entry(0x00f6, 58, 61, 0),   qe_entry(0x00cb, 59, 62, 0),   qe_entry(0x00ab, 61, 63, 0),
    qe_entry(0x008f, 61, 32, 0),   qe_entry(0x5b12, 65, 65, 1),   qe_entry(0x4d04, 80, 66, 0),
    qe_entry(0x412c, 81, 67, 0),   qe_entry(0x37d8, 82, 68, 0),   qe_entry(0x2fe8, 83, 69, 0),
    qe_entry(0x293c, 84, 70, 0),   qe_entry(0x2379, 86, 71, 0),   qe_entry(0x1edf, 87, 72, 0),
    qe_entry(0x1aa9, 87, 73, 0),   qe_entry(0x174e, 72, 74, 0),   qe_entry(0x1424, 72, 75, 0),
    qe_entry(0x119c, 74, 76, 0),   qe_entry(0x0f6b, 74, 77, 0),   qe_entry(0x0d51, 75, 78, 0),
    qe_entry(0x0bb6, 77, 79, 0),   qe_entry(0x0a40, 77, 48, 0),   qe_entry(0x5832, 80, 81, 1),
    qe_entry(0x4d1c, 88, 82, 0),   qe_entry(0x438e, 89, 83, 0),   qe_entry(0x3bdd, 90, 84, 0),
    qe_entry(0x34ee, 91, 85, 0),   qe_entry(0x2eae, 92, 86, 0),   qe_entry(0x299a, 93, 87, 0),
    qe_entry(0x2516, 86, 71, 0),   qe_entry(0x5570, 88, 89, 1),   qe_entry(0x4ca9, 95, 90, 0),
    qe_entry(0x44d9, 96, 91, 0),   qe_entry(0x3e22, 97, 92, 0),   qe_entry(0x3824, 99, 93, 0),
    qe_entry(0x32b4, 99, 94, 0),   qe_entry(0x2e17, 93, 86, 0),   qe_entry(0x56a8, 95, 96, 1),
    qe_entry(0x4f46, 101, 97, 0),  qe_entry(0x47e5, 102, 98, 0),  qe_entry(0x41cf, 103, 99, 0),
    qe_entry(0x3c3d, 104, 100, 0), qe_entry(0x375e, 99, 93, 0),   qe_entry(0x5231, 105, 102, 0),
    qe_entry(0x4c0f, 106, 103, 0), qe_entry(0x4639, 107, 104, 0), qe_entry(0x415e, 103, 99, 0),
    qe_entry(0x5627, 105, 106, 1), qe_entry(0x50e7, 108, 107, 0), qe_entry(0x4b85, 109, 103, 0),
    qe_entry(0x5597, 110, 109, 0), qe_entry(0x504f, 111, 107, 0), qe_entry(0x5a10, 110, 111, 1),
    qe_entry(0x5522, 112, 109, 0), qe_entry(0x59eb, 112, 111, 1), qe_entry(0x5a1d, 113, 113, 0)};

// The next byte of data for the QM decoder: zeros once the data ends at
// its marker, as decoders supply.
unsigned next_byte(Deep *deep)
{
    size_t byte = static_cast<size_t>(deep->bit >> 3);
    if (byte >= deep->size) {
        deep->hit_marker = true;
        return 0;
    }
    deep->bit += 8;
    return deep->data[byte];
}

// One decision in the context at stat (its index, and the MPS in bit 7):
// renormalisation, reading a byte each eight shifts, then the decision
// and the estimate's update.
int decide(Deep *deep, unsigned char *stat)
{
    Arithmetic *qm = &deep->qm;
    while (qm->a < 0x8000) {
        if (--qm->ct < 0) {
            qm->c = qm->c << 8 | next_byte(deep);
            if ((qm->ct += 8) < 0 && ++qm->ct == 0)
                qm->a = 0x8000; // the two first bytes are in
        }
        qm->a <<= 1;
    }
    int sv = *stat;
    uint32_t entry = qe_table[sv & 0x7F];
    uint32_t qe = entry >> 16;
    unsigned after_lps = entry & 0xFF, after_mps = entry >> 8 & 0xFF;
    qm->a -= qe;
    uint32_t temp = qm->a << qm->ct;
    if (qm->c >= temp) {
        qm->c -= temp;
        bool exchange = qm->a < qe;
        qm->a = qe;
        if (exchange) {
            *stat = static_cast<unsigned char>((sv & 0x80) ^ after_mps);
            return sv >> 7;
        }
        *stat = static_cast<unsigned char>((sv & 0x80) ^ after_lps);
        return (sv >> 7) ^ 1;
    }
    if (qm->a < 0x8000) {
        if (qm->a < qe) {
            *stat = static_cast<unsigned char>((sv & 0x80) ^ after_lps);
            return (sv >> 7) ^ 1;
        }
        *stat = static_cast<unsigned char>((sv & 0x80) ^ after_mps);
    }
    return sv >> 7;
}

void start_arithmetic(Deep *deep)
{
    Arithmetic *qm = &deep->qm;
    qm->c = 0;
    qm->a = 0;
    qm->ct = -16; // reads two bytes before the first decision
    std::memset(qm->dc_stats, 0, sizeof qm->dc_stats);
    std::memset(qm->ac_stats, 0, sizeof qm->ac_stats);
    qm->fixed = fixed_half;
    for (int i = 0; i < deep->scan_count; i++)
        deep->component[deep->scan[i].index].dc_predict = 0;
}

int decide_even(Deep *deep)
{
    return decide(deep, &deep->qm.fixed);
}

bool arithmetic_dc(Deep *deep, int slot)
{
    Component *c = &deep->component[deep->scan[slot].index];
    int table = deep->scan[slot].dc;
    unsigned char *stats = deep->qm.dc_stats[table];
    unsigned char *st = stats + c->dc_predict;
    if (decide(deep, st) == 0) {
        c->dc_predict = 0;
        return true;
    }
    int sign = decide(deep, st + 1);
    st += 2 + sign;
    int m = 0;
    if (decide(deep, st)) {
        m = 1;
        st = stats + 20;
        while (decide(deep, st)) {
            if ((m <<= 1) == 0x8000)
                return false;
            st++;
        }
    }
    int l = deep->conditioning[0][table] & 0x0F, u = deep->conditioning[0][table] >> 4;
    if (m < ((1 << l) >> 1))
        c->dc_predict = 0;
    else if (m > ((1 << u) >> 1))
        c->dc_predict = 12 + sign * 4;
    else
        c->dc_predict = 4 + sign * 4;
    st += 14;
    while (m >>= 1)
        decide(deep, st);
    return true;
}

// A block's AC coefficients start to end, each coded one marked in nonzero
// when a progressive first scan keeps them (nonzero may be null).
bool arithmetic_ac(Deep *deep, int slot, int start, int end, uint64_t *nonzero)
{
    int table = deep->scan[slot].ac;
    unsigned char *stats = deep->qm.ac_stats[table];
    int kx = deep->conditioning[1][table];
    for (int k = start; k <= end; k++) {
        unsigned char *st = stats + 3L * (k - 1);
        if (decide(deep, st))
            return true; // end of block
        while (decide(deep, st + 1) == 0) {
            st += 3;
            if (++k > end)
                return false; // spectral overflow
        }
        decide_even(deep); // sign
        st += 2;
        int m = 0;
        if (decide(deep, st)) {
            m = 1;
            if (decide(deep, st)) {
                m = 2;
                st = stats + (k <= kx ? 189 : 217);
                while (decide(deep, st)) {
                    if ((m <<= 1) == 0x8000)
                        return false;
                    st++;
                }
            }
        }
        st += 14;
        while (m >>= 1)
            decide(deep, st);
        if (nonzero)
            mark_nonzero(nonzero, k);
    }
    return true;
}

bool arithmetic_ac_refine(Deep *deep, int slot, uint64_t *nonzero)
{
    int table = deep->scan[slot].ac;
    unsigned char *stats = deep->qm.ac_stats[table];
    int kex = deep->se;
    while (kex > 0 && !is_nonzero(*nonzero, kex))
        kex--;
    for (int k = deep->ss; k <= deep->se; k++) {
        unsigned char *st = stats + 3L * (k - 1);
        if (k > kex && decide(deep, st))
            break; // end of block
        for (;;) {
            if (is_nonzero(*nonzero, k)) {
                decide(deep, st + 2); // correction bit
                break;
            }
            if (decide(deep, st + 1)) {
                decide_even(deep); // sign of a new coefficient
                mark_nonzero(nonzero, k);
                break;
            }
            st += 3;
            if (++k > deep->se)
                return false;
        }
    }
    return true;
}

// --- MCUs ----------------------------------------------------------------

// A block's bits of non-zero coefficients, in a scan of one component.
uint64_t *block_nonzero(Deep *deep, int slot)
{
    Component *c = &deep->component[deep->scan[slot].index];
    return c->nonzero + uint64_t{deep->mcu_y} * c->width_blocks + deep->mcu_x;
}

bool arithmetic_block(Deep *deep, int b)
{
    int slot = deep->block_component[b];
    if (!deep->progressive)
        return arithmetic_dc(deep, slot) && arithmetic_ac(deep, slot, 1, 63, nullptr);
    if (deep->ss == 0) {
        if (deep->ah == 0)
            return arithmetic_dc(deep, slot);
        decide_even(deep);
        return true;
    }
    uint64_t *nonzero = block_nonzero(deep, slot);
    return deep->ah == 0 ? arithmetic_ac(deep, slot, deep->ss, deep->se, nonzero)
                         : arithmetic_ac_refine(deep, slot, nonzero);
}

inline bool progressive_block(Deep *deep, Reader &r, int b, bool far)
{
    int slot = deep->block_component[b];
    if (deep->ss == 0) {
        const Huffman *dc = &deep->huffman[0][deep->scan[slot].dc];
        if (deep->ah != 0) {
            get_bits(r, 1);
            return true;
        }
        return far ? dc_first_block_fast(r, dc) : dc_first_block(r, dc);
    }
    const Huffman *ac = &deep->huffman[1][deep->scan[slot].ac];
    uint64_t *nonzero = block_nonzero(deep, slot);
    if (deep->ah != 0)
        return ac_refine_block(deep, r, ac, nonzero, far);
    return far ? ac_first_block_fast(deep, r, ac, deep->first_pairs[deep->scan[slot].ac], nonzero)
               : ac_first_block(deep, r, ac, nonzero);
}

// The MCU row of the image that the scan's current MCU lies in.
uint32_t image_row(const Deep *deep)
{
    if (deep->mcu >= deep->scan_mcus)
        return deep->mcus_high;
    uint32_t row = deep->mcu_y;
    if (deep->scan_count == 1)
        row /= static_cast<uint32_t>(deep->component[deep->scan[0].index].v);
    return row;
}

// The image's MCUs before the scan's current one.
uint64_t image_mcus_before(const Deep *deep)
{
    if (deep->scan_count > 1)
        return deep->mcu;
    if (deep->mcu >= deep->scan_mcus)
        return uint64_t{deep->mcus_wide} * deep->mcus_high;
    const Component *c = &deep->component[deep->scan[0].index];
    uint32_t row = deep->mcu_y / static_cast<uint32_t>(c->v);
    uint32_t column = deep->mcu_x / static_cast<uint32_t>(c->h);
    if (column > deep->mcus_wide)
        column = deep->mcus_wide;
    return uint64_t{row} * deep->mcus_wide + column;
}

// Records how far the image decoded: up to the scan's current MCU.
int fault(Deep *deep)
{
    if (!deep->faulted && deep->scan_number > 0) {
        uint64_t mcus = uint64_t{deep->mcus_wide} * deep->mcus_high;
        uint64_t decoded = image_mcus_before(deep);
        uint32_t row = image_row(deep);
        deep->faulted = true;
        deep->decoded = decoded < mcus ? decoded : mcus;
        deep->fault_row = row < deep->mcus_high ? row : deep->mcus_high;
        deep->fault_scan = static_cast<uint32_t>(deep->scan_number);
    }
    return JPG_CORRUPT;
}

size_t mcu_bytes(const Deep *deep)
{
    return deep->arithmetic ? arithmetic_mcu_bytes : huffman_mcu_bytes;
}

void next_mcu(Deep *deep)
{
    deep->mcu++;
    deep->interval_left--;
    if (++deep->mcu_x == deep->scan_mcus_wide) {
        deep->mcu_x = 0;
        deep->mcu_y++;
    }
}

// Whether the data may end inside the next MCU: then it waits for more.
bool may_need_more(const Deep *deep, uint64_t bit)
{
    return !deep->ended && (bit >> 3) + mcu_bytes(deep) > deep->size;
}

// The blocks of an end-of-band run in a scan of one component, up to the
// row's end, taken at once: a first scan reads nothing for them, a
// refinement the correction bits of their non-zero coefficients, one at a
// time, as one run of bits. Only where no MCU among them could wait for
// more data or run past the data's end; false where it took none.
bool end_of_band_blocks(Deep *deep, Reader &r)
{
    uint64_t n = deep->eobrun;
    n = n < deep->interval_left ? n : deep->interval_left;
    n = n < deep->scan_mcus - deep->mcu ? n : deep->scan_mcus - deep->mcu;
    n = n < deep->scan_mcus_wide - deep->mcu_x ? n : deep->scan_mcus_wide - deep->mcu_x;
    if (deep->ah != 0) {
        const uint64_t *nonzero = block_nonzero(deep, 0);
        uint64_t band = band_bits(deep->ss, deep->se);
        uint64_t bits = 0;
        for (uint64_t i = 0; i < n; i++)
            bits += static_cast<unsigned>(count_bits(nonzero[i] & band));
        uint64_t after = position(r) + bits;
        if (after > r.end || may_need_more(deep, after))
            return false;
        skip_single_bits(r, static_cast<int>(bits));
    }
    auto blocks = static_cast<uint32_t>(n);
    deep->eobrun -= blocks;
    deep->mcu += n;
    deep->interval_left -= n;
    deep->mcu_x += blocks;
    if (deep->mcu_x == deep->scan_mcus_wide) {
        deep->mcu_x = 0;
        deep->mcu_y++;
    }
    return true;
}

// Where the fast way stops while the data's marker has not come: the bit
// past which an MCU might need data not yet come (see may_need_more).
uint64_t fast_limit(const Deep *deep)
{
    if (deep->ended)
        return UINT64_MAX;
    return deep->size > huffman_mcu_bytes ? (deep->size - huffman_mcu_bytes + 1) * 8 : 0;
}

inline bool sequential_mcu_fast(Reader &r, const BlockCodes *codes, int blocks)
{
    for (int b = 0; b < blocks; b++)
        if (!sequential_block_fast(r, codes[b]))
            return false;
    return true;
}

// A sequential scan's MCUs the fast way, with the scan's place counted in
// registers. The fast way reads as libjpeg's reader would where it does
// not meet the data's end: so it stands only if libjpeg's reader has read
// no further than that, and decoded the code it looked at; else the MCU
// is left to the slow way, which takes the end and bad codes as libjpeg
// does.
void sequential_mcus_fast(Deep *deep, Reader &r, const BlockCodes *codes, int blocks)
{
    uint64_t left = deep->scan_mcus - deep->mcu;
    left = left < deep->interval_left ? left : deep->interval_left;
    uint64_t done = 0, limit = fast_limit(deep);
    uint32_t x = deep->mcu_x, y = deep->mcu_y, wide = deep->scan_mcus_wide;
    while (done < left && position(r) < limit) {
        Reader before = r;
        bool good = sequential_mcu_fast(r, codes, blocks);
        if (!good || position(r) + static_cast<uint64_t>(r.ahead) > r.end) {
            r = before;
            break;
        }
        done++;
        if (++x == wide) {
            x = 0;
            y++;
        }
    }
    deep->mcu += done;
    deep->interval_left -= done;
    deep->mcu_x = x;
    deep->mcu_y = y;
}

// Huffman-coded MCUs, with the reader in registers. Data that runs past
// its marker is what libjpeg reads zeros for, and warns.
template <bool progressive>
int huffman_mcus(Deep *deep)
{
    Reader r = open_reader(deep);
    int blocks = deep->blocks_in_mcu;
    BlockCodes codes[max_blocks] = {};
    for (int b = 0; b < blocks; b++) {
        int slot = deep->block_component[b];
        const ScanComponent &sc = deep->scan[slot];
        codes[b] = {&deep->huffman[0][sc.dc], &deep->huffman[1][sc.ac], deep->block_starts[slot],
                    deep->ac_pairs[sc.ac]};
    }
    // An MCU's bits at most (64 codes and values of 32 bits a block), and
    // libjpeg's reading ahead.
    uint64_t far_from_end = uint64_t{64} * 32 * static_cast<unsigned>(blocks) + 128;
    // An AC scan of one component: its MCUs are its blocks, in the order
    // of its bits of non-zero coefficients.
    bool band = progressive && deep->ss > 0 && deep->blocks_in_mcu == 1;
    uint64_t *nonzero = deep->component[deep->scan[0].index].nonzero;
    const FirstPair *first_pairs = deep->first_pairs[deep->scan[0].ac];
    if (!progressive)
        sequential_mcus_fast(deep, r, codes, blocks);
    int answer = going;
    while (deep->mcu < deep->scan_mcus && deep->interval_left > 0) {
        if (may_need_more(deep, position(r)))
            break;
        if (band && deep->eobrun > 1 && position(r) <= r.end && end_of_band_blocks(deep, r))
            continue;
        // libjpeg's reader may meet the end only in the data's last MCUs.
        bool far = position(r) + far_from_end < r.end;
        bool good = true;
        if (band && deep->ah == 0) {
            good = far ? ac_first_block_fast(deep, r, codes[0].ac, first_pairs, nonzero + deep->mcu)
                       : ac_first_block(deep, r, codes[0].ac, nonzero + deep->mcu);
        } else if (band) {
            good = ac_refine_block(deep, r, codes[0].ac, nonzero + deep->mcu, far);
        }
        for (int b = 0; b < blocks && good && !band; b++) {
            if (progressive)
                good = progressive_block(deep, r, b, far);
            else
                good = far ? sequential_block_fast(r, codes[b])
                           : sequential_block(r, codes[b].dc, codes[b].ac);
        }
        if (!good || position(r) > r.end) {
            answer = fault(deep);
            break;
        }
        next_mcu(deep);
    }
    close_reader(deep, r);
    return answer;
}

// Arithmetic coding may read past its marker, but not past where the
// bytes were cut.
int arithmetic_mcus(Deep *deep)
{
    while (deep->mcu < deep->scan_mcus && deep->interval_left > 0) {
        if (may_need_more(deep, deep->bit))
            return going;
        // Where the decoder reads past a cut the image ends: libjpeg tells
        // of the end first, and of a bad code in the zeros after it.
        if (deep->cut && deep->hit_marker) {
            fault(deep);
            return JPG_TRUNCATED;
        }
        for (int b = 0; b < deep->blocks_in_mcu; b++) {
            if (!arithmetic_block(deep, b)) {
                int answer = fault(deep);
                return deep->cut && deep->hit_marker ? JPG_TRUNCATED : answer;
            }
        }
        next_mcu(deep);
    }
    return going;
}

// Where a band scan's blocks may start and be decoded as far from the
// data's end (see band_run_far): as far from it as huffman_mcus's far
// blocks, and before the bytes that the largest MCU may need while the
// data has not all come.
uint64_t band_far_end(const Deep *deep)
{
    uint64_t end = data_bits(deep), far_from_end = uint64_t{64} * 32 + 128;
    uint64_t limit = end > far_from_end ? end - far_from_end : 0;
    if (deep->ended)
        return limit;
    uint64_t come = deep->size >= huffman_mcu_bytes ? (deep->size - huffman_mcu_bytes + 1) * 8 : 0;
    return come < limit ? come : limit;
}

// A first scan's blocks of a band from the current one, as huffman_mcus
// decodes them far from the data's end, but with the scan's counts in
// registers: to the end of the scan or the restart interval, to where they
// may start (limit), or to an end-of-band run over several blocks. False
// at a block at fault, where the counts stop.
inline bool band_run_far(Deep *deep, Reader &r, uint64_t limit)
{
    const ScanComponent &sc = deep->scan[0];
    const Huffman *ac = &deep->huffman[1][sc.ac];
    const FirstPair *pairs = deep->first_pairs[sc.ac];
    uint64_t *nonzero = deep->component[sc.index].nonzero;
    uint64_t mcu = deep->mcu, left = deep->scan_mcus - mcu;
    uint64_t stop = mcu + (left < deep->interval_left ? left : deep->interval_left);
    uint32_t x = deep->mcu_x, y = deep->mcu_y;
    bool good = true;
    do {
        if (!ac_first_block_fast(deep, r, ac, pairs, nonzero + mcu) || position(r) > r.end) {
            good = false;
            break;
        }
        mcu++;
        if (++x == deep->scan_mcus_wide) {
            x = 0;
            y++;
        }
    } while (mcu < stop && position(r) < limit && deep->eobrun <= 1);
    deep->interval_left -= mcu - deep->mcu;
    deep->mcu = mcu;
    deep->mcu_x = x;
    deep->mcu_y = y;
    return good;
}

// The blocks of a first scan of a band, one component's AC coefficients,
// whose MCUs are its blocks, that start far from the data's end: runs of
// them, and end-of-band runs over several taken at once. False at a block
// at fault.
bool band_blocks_far(Deep *deep)
{
    Reader r = open_reader(deep);
    uint64_t limit = band_far_end(deep);
    bool good = true;
    while (good && deep->mcu < deep->scan_mcus && deep->interval_left > 0 && position(r) < limit) {
        if (deep->eobrun > 1 && end_of_band_blocks(deep, r))
            continue;
        good = band_run_far(deep, r, limit);
    }
    close_reader(deep, r);
    return good;
}

// A progressive scan's MCUs: a first scan's of a band far from the data's
// end by band_blocks_far, the rest as huffman_mcus decodes them. (The
// refinements' far blocks, each a longer loop, gain nothing from it.)
inline int progressive_mcus(Deep *deep)
{
    bool band = deep->ss > 0 && deep->blocks_in_mcu == 1;
    if (band && deep->ah == 0 && !band_blocks_far(deep))
        return fault(deep);
    return huffman_mcus<true>(deep);
}

// A progressive image's Huffman-coded MCUs. Its refinements count the
// bits set in words (count_bits), which the compiler makes one
// instruction where the processor has it: on x86-64, whose baseline lacks
// it, this function comes in two forms, the second with all that it calls
// inlined and built for POPCNT, of which the loader picks the one that the
// processor runs (jpg_cpu.h).
int progressive_huffman_mcus_plain(Deep *deep)
{
    return progressive_mcus(deep);
}

#ifdef QOR_PICKS_BY_CPU
__attribute__((target("popcnt"), flatten)) int progressive_huffman_mcus_popcnt(Deep *deep)
{
    return progressive_mcus(deep);
}

using ProgressiveHuffmanMcus = int(Deep *);

extern "C" ProgressiveHuffmanMcus *qor_pick_progressive_huffman_mcus()
{
    return CPU_FEATURE_ACTIVE(POPCNT) ? progressive_huffman_mcus_popcnt
                                      : progressive_huffman_mcus_plain;
}

__attribute__((ifunc("qor_pick_progressive_huffman_mcus"))) int
progressive_huffman_mcus(Deep *deep);
#else
int progressive_huffman_mcus(Deep *deep)
{
    return progressive_huffman_mcus_plain(deep);
}
#endif

// Decodes the MCUs that the data holds for certain; stops before one that
// may need bytes not yet come, at a restart interval's end, and at the
// scan's end.
int decode_mcus(Deep *deep)
{
    if (deep->arithmetic)
        return arithmetic_mcus(deep);
    return deep->progressive ? progressive_huffman_mcus(deep) : huffman_mcus<false>(deep);
}

// --- Scans ---------------------------------------------------------------

void start_interval(Deep *deep)
{
    deep->size = 0;
    deep->bit = 0;
    deep->ahead = 0;
    deep->ended = false;
    deep->hit_marker = false;
    deep->eobrun = 0;
    deep->interval_left = deep->restart_interval ? deep->restart_interval : UINT64_MAX;
    for (int i = 0; i < max_scan_components; i++)
        deep->dc_pred[i] = 0;
    if (deep->arithmetic)
        start_arithmetic(deep);
}

// In 32 bits, which every target divides without a helper: the frame's
// fields are 16 bits, the factors at most 4.
uint32_t ceil_div(uint32_t a, uint32_t b)
{
    return (a + b - 1) / b;
}

// The frame's geometry, and a progressive frame's memory.
int frame_ready(Deep *deep)
{
    if (!deep->supported || deep->lines == 0)
        return JPG_CORRUPT; // libjpeg refuses it
    deep->hmax = deep->vmax = 1;
    for (int i = 0; i < deep->components; i++) {
        deep->hmax = deep->component[i].h > deep->hmax ? deep->component[i].h : deep->hmax;
        deep->vmax = deep->component[i].v > deep->vmax ? deep->component[i].v : deep->vmax;
    }
    deep->mcus_wide = ceil_div(deep->width, 8u * static_cast<unsigned>(deep->hmax));
    deep->mcus_high = ceil_div(deep->lines, 8u * static_cast<unsigned>(deep->vmax));
    uint64_t blocks = 0;
    for (int i = 0; i < deep->components; i++) {
        Component *c = &deep->component[i];
        c->width_blocks = ceil_div(
            ceil_div(deep->width * static_cast<unsigned>(c->h), static_cast<unsigned>(deep->hmax)),
            8);
        c->height_blocks = ceil_div(
            ceil_div(deep->lines * static_cast<unsigned>(c->v), static_cast<unsigned>(deep->vmax)),
            8);
        blocks += uint64_t{c->width_blocks} * c->height_blocks;
    }
    if (!deep->progressive)
        return going;
    if (blocks == 0 || blocks > deep->memory_limit / sizeof(uint64_t))
        return blocks == 0 ? JPG_CORRUPT : JPG_TOO_LARGE;
    deep->memory_size = static_cast<size_t>(blocks);
    deep->memory = static_cast<uint64_t *>(std::calloc(deep->memory_size, sizeof(uint64_t)));
    if (!deep->memory) {
        errno = ENOMEM;
        return -1;
    }
    uint64_t *next = deep->memory;
    for (int i = 0; i < deep->components; i++) {
        deep->component[i].nonzero = next;
        next += uint64_t{deep->component[i].width_blocks} * deep->component[i].height_blocks;
    }
    return going;
}

// The look-ups of a sequential scan's blocks' first codes (see
// Deep::block_starts).
void build_block_starts(Deep *deep)
{
    for (int i = 0; i < deep->scan_count; i++)
        build_code_pairs(deep->block_starts[i], &deep->huffman[0][deep->scan[i].dc],
                         &deep->huffman[1][deep->scan[i].ac]);
}

int start_scan(Deep *deep)
{
    if (deep->scan_number == 0) {
        int answer = frame_ready(deep);
        if (answer != going)
            return answer;
    }
    // A sequential image whose first scan holds every component is
    // decoded as it comes: libjpeg takes no scan after it.
    if (deep->single_scan)
        return fault(deep);
    deep->single_scan = !deep->progressive && deep->scan_count == deep->components;
    deep->scan_number++;
    deep->mcu = 0;
    deep->mcu_x = deep->mcu_y = 0;
    deep->next_restart = 0;
    if (deep->scan_count == 1) {
        const Component *c = &deep->component[deep->scan[0].index];
        deep->scan_mcus_wide = c->width_blocks;
        deep->scan_mcus = uint64_t{c->width_blocks} * c->height_blocks;
        deep->blocks_in_mcu = 1;
        deep->block_component[0] = 0;
    } else {
        deep->scan_mcus_wide = deep->mcus_wide;
        deep->scan_mcus = uint64_t{deep->mcus_wide} * deep->mcus_high;
        int b = 0;
        for (int i = 0; i < deep->scan_count; i++) {
            const Component *c = &deep->component[deep->scan[i].index];
            if (b + c->h * c->v > max_blocks)
                return JPG_CORRUPT;
            for (int n = 0; n < c->h * c->v; n++)
                deep->block_component[b++] = i;
        }
        deep->blocks_in_mcu = b;
    }
    if (!deep->arithmetic) {
        bool dc = !deep->progressive || (deep->ss == 0 && deep->ah == 0);
        bool ac = !deep->progressive || deep->ss > 0;
        for (int i = 0; i < deep->scan_count; i++) {
            if (dc && !deep->huffman[0][deep->scan[i].dc].defined)
                return JPG_CORRUPT;
            if (ac && !deep->huffman[1][deep->scan[i].ac].defined)
                return JPG_CORRUPT;
        }
    }
    if (!deep->arithmetic && !deep->progressive)
        build_block_starts(deep);
    start_interval(deep);
    return going;
}

// The data's marker has come: the interval or scan must have held its
// MCUs, and no more bytes than libjpeg reads (more are "extraneous").
int end_of_data(Deep *deep)
{
    deep->ended = true;
    std::memset(deep->data + deep->size, 0, data_padding);
    int answer = decode_mcus(deep);
    if (answer != going)
        return answer;
    bool marks_restart = deep->ending_marker >= rst0 && deep->ending_marker <= rst7;
    // After the scan's last MCU libjpeg looks for no restart: it skips a
    // restart marker there as it skips any marker without a segment.
    bool scan_done = deep->mcu >= deep->scan_mcus;
    bool restart = marks_restart && !scan_done;
    if (restart && (deep->interval_left != 0 || deep->ending_marker != rst0 + deep->next_restart))
        return fault(deep);
    if (!marks_restart && !scan_done)
        return fault(deep);
    // At a restart libjpeg drops the whole bytes its Huffman reader holds.
    uint64_t read = deep->arithmetic ? deep->bit : deep->ahead;
    if (restart && !deep->arithmetic)
        deep->discarded += (deep->ahead - deep->bit) / 8;
    // Unless its reader met the marker, it looks for it, skipping the
    // bytes before it.
    if (!deep->hit_marker) {
        deep->discarded += (data_bits(deep) - read) / 8;
        if (deep->discarded > 0)
            return fault(deep);
    }
    // What follows a skipped one is bytes after the scan, as libjpeg's
    // marker reader skips them.
    if (restart)
        deep->next_restart = (deep->next_restart + 1) & 7;
    if (marks_restart)
        start_interval(deep);
    return going;
}

// --- Segments ------------------------------------------------------------

int frame_segment(Deep *deep)
{
    const unsigned char *s = deep->segment;
    // A second frame is a hierarchical image's, which libjpeg refuses.
    if (deep->length < 6 || deep->has_frame)
        return JPG_CORRUPT;
    deep->has_frame = true;
    int m = deep->marker;
    deep->progressive = m == sof2 || m == sof10;
    deep->arithmetic = m >= sof9;
    deep->supported = m == sof0 || m == sof1 || m == sof2 || m == sof9 || m == sof10;
    deep->precision = s[0];
    deep->lines = static_cast<uint32_t>(s[1] << 8 | s[2]);
    deep->width = static_cast<uint32_t>(s[3] << 8 | s[4]);
    deep->components = s[5];
    if (deep->components > max_components)
        deep->supported = false;
    if (deep->components < 1 || deep->length != 6 + 3u * s[5])
        return JPG_CORRUPT;
    for (int i = 0; i < deep->components && i < max_components; i++) {
        Component *c = &deep->component[i];
        *c = Component{};
        c->id = s[6 + 3 * i];
        c->h = s[7 + 3 * i] >> 4;
        c->v = s[7 + 3 * i] & 0x0F;
        if (c->h < 1 || c->h > 4 || c->v < 1 || c->v > 4)
            return JPG_CORRUPT;
    }
    return going;
}

int huffman_segment(Deep *deep)
{
    size_t at = 0;
    while (at < deep->length) {
        if (deep->length - at < 17)
            return JPG_CORRUPT;
        const unsigned char *header = deep->segment + at;
        int table_class = header[0] >> 4, id = header[0] & 0x0F;
        size_t count = 0;
        for (int i = 1; i <= 16; i++)
            count += header[i];
        if (table_class > 1 || id > 3 || count > 256 || deep->length - at - 17 < count)
            return JPG_CORRUPT;
        if (table_class == 0)
            build_huffman(&deep->huffman[0][id], true, header + 1, header + 17);
        else
            build_ac(deep, id, header + 1, header + 17);
        at += 17 + count;
    }
    return going;
}

int conditioning_segment(Deep *deep)
{
    for (size_t at = 0; at + 1 < deep->length; at += 2) {
        int table_class = deep->segment[at] >> 4, id = deep->segment[at] & 0x0F;
        if (table_class > 1 || id > 3)
            return JPG_CORRUPT;
        deep->conditioning[table_class][id] = deep->segment[at + 1];
    }
    return going;
}

int scan_segment(Deep *deep)
{
    const unsigned char *s = deep->segment;
    if (!deep->has_frame || deep->length < 1)
        return JPG_CORRUPT;
    int count = s[0];
    if (count < 1 || count > max_scan_components || deep->length != 4 + 2u * s[0])
        return JPG_CORRUPT;
    deep->scan_count = count;
    for (int i = 0; i < count; i++) {
        // The first of that id from the frame's i-th on, as the walk has it.
        int id = s[1 + 2 * i], index = -1;
        for (int j = i; j < deep->components && j < max_components && index < 0; j++)
            if (deep->component[j].id == id)
                index = j;
        for (int j = 0; j < i; j++)
            if (deep->scan[j].index == index)
                index = -1;
        if (index < 0)
            return JPG_CORRUPT;
        deep->scan[i].index = index;
        deep->scan[i].dc = (s[2 + 2 * i] >> 4) & 3;
        deep->scan[i].ac = s[2 + 2 * i] & 3;
    }
    deep->ss = s[1 + 2 * count];
    deep->se = s[2 + 2 * count];
    deep->ah = s[3 + 2 * count] >> 4;
    deep->al = s[3 + 2 * count] & 0x0F;
    if (deep->se > 63 || deep->ss > deep->se)
        return JPG_CORRUPT;
    return start_scan(deep);
}

int segment_end(Deep *deep)
{
    deep->phase = Phase::marker_prefix;
    const unsigned char *s = deep->segment;
    switch (deep->marker) {
    case dht:
        return huffman_segment(deep);
    case dac:
        return conditioning_segment(deep);
    case dri:
        if (deep->length != 2)
            return JPG_CORRUPT;
        deep->restart_interval = static_cast<uint32_t>(s[0] << 8 | s[1]);
        return going;
    case dnl:
        // libjpeg reads no DNL: an image whose lines it gives is refused
        // at its frame already.
        return going;
    case sos:
        deep->phase = Phase::entropy;
        return scan_segment(deep);
    default:
        if (deep->marker >= sof0 && deep->marker <= 0xCF && deep->marker != dht &&
            deep->marker != 0xC8 && deep->marker != dac)
            return frame_segment(deep);
        return going;
    }
}

// A marker's code: end-of-image ends the image; restart markers and TEM
// stand alone; every other opens a segment. libjpeg reads no hierarchical
// image and refuses DHP on sight, before its segment, as it does a second
// start-of-image; the walk refuses the other codes that libjpeg refuses.
int marker_code(Deep *deep, int code)
{
    if (code == eoi) {
        deep->phase = Phase::done;
        return deep->scan_number > 0 ? JPG_WHOLE : JPG_CORRUPT;
    }
    if (code == 0x01 || (code >= rst0 && code <= rst7)) {
        deep->phase = Phase::marker_prefix;
        return going;
    }
    if (code == soi || code == dhp)
        return JPG_CORRUPT;
    deep->marker = code;
    deep->phase = Phase::length_high;
    return going;
}

// --- Entropy-coded data --------------------------------------------------

// Unstuffs data bytes into the buffer until a marker (or a 0xFF at the
// span's end), the span's end, or a full buffer.
const unsigned char *take_data(Deep *deep, const unsigned char *pos, const unsigned char *end)
{
    while (pos < end && deep->size < data_capacity) {
        size_t span = static_cast<size_t>(end - pos), room = data_capacity - deep->size;
        if (span > room)
            span = room;
        const void *found = std::memchr(pos, marker_prefix, span);
        size_t plain =
            found ? static_cast<size_t>(static_cast<const unsigned char *>(found) - pos) : span;
        std::memcpy(deep->data + deep->size, pos, plain);
        deep->size += plain;
        pos += plain;
        if (!found)
            break;
        if (end - pos < 2 || pos[1] != 0) {
            deep->phase = Phase::entropy_ff;
            return pos + 1;
        }
        deep->data[deep->size++] = marker_prefix; // a stuffed 0xFF 0x00
        pos += 2;
    }
    return pos;
}

// Moves the bytes not yet taken to the buffer's front.
void compact(Deep *deep)
{
    size_t from = static_cast<size_t>(deep->bit >> 3);
    if (from == 0)
        return;
    std::memmove(deep->data, deep->data + from, deep->size - from);
    deep->size -= from;
    deep->bit -= uint64_t{from} * 8;
    deep->ahead -= uint64_t{from} * 8;
}

// Past the restart interval's or the scan's last MCU, libjpeg skips the
// bytes that its reader has not taken, up to the next marker, and tells of
// them there (end_of_data); if the input ends first, it tells of the end.
// So they are counted, not kept: however many there are and wherever the
// pieces end, only whether a marker or the end comes first decides.
void skip_extraneous(Deep *deep)
{
    if (deep->interval_left > 0 && deep->mcu < deep->scan_mcus)
        return;
    uint64_t read = deep->arithmetic ? deep->bit : deep->ahead;
    auto kept = static_cast<size_t>((read + 7) / 8);
    if (deep->size <= kept)
        return;
    deep->discarded += deep->size - kept;
    deep->size = kept;
}

// Room for more data in a full buffer: the MCUs that it holds decoded,
// their bytes dropped, and those past the last MCU skipped. (Only past the
// last MCU can decoding leave more than an MCU's bytes in the buffer.)
int make_room(Deep *deep)
{
    if (deep->size < data_capacity)
        return going;
    int answer = decode_mcus(deep);
    if (answer != going)
        return answer;
    compact(deep);
    skip_extraneous(deep);
    return going;
}

int entropy_bytes(Deep *deep, const unsigned char **pos, const unsigned char *end)
{
    skip_extraneous(deep);
    int answer = make_room(deep);
    if (answer != going)
        return answer;
    *pos = take_data(deep, *pos, end);
    return going;
}

int entropy_ff(Deep *deep, int byte)
{
    if (byte == marker_prefix)
        return going;
    deep->phase = Phase::entropy;
    if (byte == 0) {
        int answer = make_room(deep);
        if (answer != going)
            return answer;
        deep->data[deep->size++] = marker_prefix;
        return going;
    }
    deep->ending_marker = byte;
    int answer = end_of_data(deep);
    if (answer != going)
        return answer;
    if (byte >= rst0 && byte <= rst7)
        return going;
    return marker_code(deep, byte);
}

int marker_byte(Deep *deep, int byte)
{
    switch (deep->phase) {
    case Phase::signature:
        // The walk judges the first two bytes.
        if (++deep->high == 2)
            deep->phase = Phase::marker_prefix;
        return going;
    case Phase::marker_prefix:
        deep->phase = Phase::marker_code;
        if (deep->discarded > 0)
            return fault(deep); // "extraneous bytes" before this marker
        return byte == marker_prefix ? going : JPG_CORRUPT;
    case Phase::marker_code:
        if (byte == marker_prefix)
            return going;
        return marker_code(deep, byte);
    case Phase::length_high:
        deep->high = byte;
        deep->phase = Phase::length_low;
        return going;
    case Phase::entropy_ff:
        return entropy_ff(deep, byte);
    default: {
        int length = (deep->high << 8 | byte) - 2;
        if (length < 0)
            return JPG_CORRUPT;
        deep->length = static_cast<size_t>(length);
        deep->got = 0;
        deep->phase = Phase::body;
        if (deep->length == 0)
            return segment_end(deep);
        return going;
    }
    }
}

void take(Deep *deep, const unsigned char *data, size_t size)
{
    const unsigned char *pos = data, *end = data + size;
    while (deep->answer == going && pos < end) {
        if (deep->phase == Phase::body) {
            size_t step = deep->length - deep->got;
            if (step > static_cast<size_t>(end - pos))
                step = static_cast<size_t>(end - pos);
            std::memcpy(deep->segment + deep->got, pos, step);
            deep->got += step;
            pos += step;
            if (deep->got == deep->length)
                deep->answer = segment_end(deep);
        } else if (deep->phase == Phase::entropy) {
            deep->answer = entropy_bytes(deep, &pos, end);
        } else if (deep->phase == Phase::done) {
            return;
        } else {
            deep->answer = marker_byte(deep, *pos++);
        }
    }
    // The MCUs that the data so far holds, before the next span.
    bool in_data = deep->phase == Phase::entropy || deep->phase == Phase::entropy_ff;
    if (deep->answer == going && in_data) {
        deep->answer = decode_mcus(deep);
        if (deep->answer == going)
            compact(deep);
    }
}

void free_memory(Deep *deep)
{
    std::free(deep->memory);
    deep->memory = nullptr;
}

void reset(jpg_deep_checker *checker)
{
    Deep *deep = &checker->deep;
    size_t limit = deep->memory_limit;
    free_memory(deep);
    jpg_checker_init(&checker->walk);
    std::memset(deep, 0, offsetof(Deep, data));
    deep->memory_limit = limit;
    deep->answer = going;
    deep->phase = Phase::signature;
    deep->high = 0;
    build_standard_tables(deep);
    // The conditioning that a DAC segment may change: DC bounds 0 and 1,
    // the AC band's split at 5.
    for (int i = 0; i < 4; i++) {
        deep->conditioning[0][i] = 0x10;
        deep->conditioning[1][i] = 5;
    }
}

// The walk's answer and the decoder's, as one.
int combined(const jpg_deep_checker *checker, int walk)
{
    const Deep *deep = &checker->deep;
    if (deep->answer != going && deep->answer != JPG_WHOLE)
        return deep->answer == JPG_TRUNCATED ? walk : deep->answer;
    if (walk == JPG_WHOLE && deep->answer != JPG_WHOLE)
        return JPG_CORRUPT;
    return walk;
}

} // namespace

jpg_deep_checker *jpg_deep_checker_new(size_t memory_limit)
{
    void *memory = std::calloc(1, sizeof(jpg_deep_checker));
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *checker = static_cast<jpg_deep_checker *>(memory);
    checker->deep.memory = nullptr;
    checker->deep.memory_limit = memory_limit == 0 ? default_memory_limit : memory_limit;
    reset(checker);
    return checker;
}

void jpg_deep_checker_reset(jpg_deep_checker *checker)
{
    reset(checker);
}

// The decoder takes the bytes that the walk took, so that both stop at
// the same byte; a fault that the walk finds is where the decoder stands.
int jpg_deep_checker_feed(jpg_deep_checker *checker, const void *data, size_t size)
{
    Deep *deep = &checker->deep;
    uint64_t before = jpg_checker_taken(&checker->walk);
    int walk = jpg_checker_feed(&checker->walk, data, size);
    size_t taken = static_cast<size_t>(jpg_checker_taken(&checker->walk) - before);
    if (deep->answer == going && taken > 0)
        take(deep, static_cast<const unsigned char *>(data), taken);
    if (deep->answer == going && walk != JPG_NEED_MORE && walk != JPG_WHOLE) {
        fault(deep);
        deep->answer = walk;
    }
    return combined(checker, walk);
}

// Cut short inside a scan's data, the image decodes as far as the data
// goes, as a decoder that reads zeros past it would.
int jpg_deep_checker_finish(jpg_deep_checker *checker)
{
    int walk = jpg_checker_finish(&checker->walk);
    Deep *deep = &checker->deep;
    if (deep->answer == going && walk == JPG_TRUNCATED) {
        if (deep->phase == Phase::entropy || deep->phase == Phase::entropy_ff) {
            deep->ended = true;
            deep->cut = true;
            std::memset(deep->data + deep->size, 0, data_padding);
            // A fault is damage if libjpeg's reader meets it before it
            // reads to the cut; after, libjpeg tells of the end first.
            if (decode_mcus(deep) == JPG_CORRUPT && (deep->arithmetic || !deep->hit_marker)) {
                deep->answer = JPG_CORRUPT;
                return JPG_CORRUPT;
            }
        }
        fault(deep);
        deep->answer = JPG_TRUNCATED;
    }
    if (deep->answer == going && walk != JPG_WHOLE)
        deep->answer = walk;
    return combined(checker, walk);
}

uint64_t jpg_deep_checker_end(const jpg_deep_checker *checker)
{
    int walk = jpg_checker_end(&checker->walk) != 0 ? JPG_WHOLE : JPG_NEED_MORE;
    return combined(checker, walk) == JPG_WHOLE ? jpg_checker_end(&checker->walk) : 0;
}

void jpg_deep_checker_damage(const jpg_deep_checker *checker, jpg_damage *damage)
{
    const Deep *deep = &checker->deep;
    *damage = jpg_damage{};
    damage->mcus = uint64_t{deep->mcus_wide} * deep->mcus_high;
    damage->rows = deep->mcus_high;
    if (deep->faulted) {
        damage->decoded = deep->decoded;
        damage->row = deep->fault_row;
        damage->scan = deep->fault_scan;
        return;
    }
    damage->decoded = damage->mcus;
    damage->row = damage->rows;
    if (deep->answer != JPG_WHOLE && deep->answer != going) {
        damage->decoded = 0;
        damage->row = 0;
        damage->scan = static_cast<uint32_t>(deep->scan_number);
    }
}

void jpg_deep_checker_free(jpg_deep_checker *checker)
{
    if (!checker)
        return;
    free_memory(&checker->deep);
    std::free(checker);
}

int jpg_check_deep(qor_stream *stream, size_t memory_limit, jpg_damage *damage)
{
    jpg_deep_checker *checker = jpg_deep_checker_new(memory_limit);
    if (!checker)
        return -1;
    int answer = JPG_NEED_MORE;
    for (;;) {
        const unsigned char *bytes = nullptr;
        int n = qor_stream_peek(stream, &bytes);
        if (n < 0) {
            answer = -1;
            break;
        }
        if (n == 0) {
            answer = jpg_deep_checker_finish(checker);
            break;
        }
        uint64_t before = jpg_checker_taken(&checker->walk);
        answer = jpg_deep_checker_feed(checker, bytes, static_cast<size_t>(n));
        qor_stream_consume(stream, static_cast<int>(jpg_checker_taken(&checker->walk) - before));
        if (answer != JPG_NEED_MORE)
            break;
    }
    if (damage)
        jpg_deep_checker_damage(checker, damage);
    jpg_deep_checker_free(checker);
    return answer;
}

int jpg_check_buffer_deep(const void *data, size_t size, size_t memory_limit, jpg_damage *damage)
{
    jpg_deep_checker *checker = jpg_deep_checker_new(memory_limit);
    if (!checker)
        return -1;
    int answer = jpg_deep_checker_feed(checker, data, size);
    if (answer == JPG_NEED_MORE)
        answer = jpg_deep_checker_finish(checker);
    if (damage)
        jpg_deep_checker_damage(checker, damage);
    jpg_deep_checker_free(checker);
    return answer;
}
