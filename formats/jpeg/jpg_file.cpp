// SPDX-License-Identifier: MIT
// The file check: a file's first image, checked by the structure walk or
// the deep level, and then what follows it, named a region at a time: zero
// padding, further images (at the offsets of the first image's MPF index
// where it has one), ISO-BMFF boxes, the signature of an archive, a PDF or
// a script, or the tail of an older image. The first image's marker
// segments are read on the side as its bytes pass, up to its first scan,
// for its MPF index and its XMP's video offset: the structure walk itself
// is not slowed.
#include <qor/jpg.h>

#include "qor_stream_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int going = -2; // not an answer yet
constexpr uint64_t unbounded = UINT64_MAX;
constexpr unsigned known_flags = JPG_DEEP | JPG_REJECT_TRAILING;

enum : unsigned char {
    marker_prefix = 0xFF,
    soi = 0xD8,
    eoi = 0xD9,
    sos = 0xDA,
    app1 = 0xE1,
    app2 = 0xE2,
};

// --- The first image's segments --------------------------------------------

constexpr size_t segment_capacity = 0xFFFF - 2;           // a segment's largest body
constexpr char xmp_id[] = "http://ns.adobe.com/xap/1.0/"; // and its NUL
constexpr size_t xmp_id_size = sizeof xmp_id;
constexpr char mpf_id[] = "MPF"; // and its NUL
constexpr size_t mpf_id_size = sizeof mpf_id;

// What an APP segment of the first image is to the file check: its first
// bytes tell an XMP packet or an MPF index, the first of each is read.
enum class Segment : unsigned char { skipped, maybe_xmp, xmp, maybe_mpf, mpf };

enum class HeaderPhase : unsigned char {
    signature,
    marker_prefix,
    marker_code,
    length_high,
    length_low,
    body,
    done, // the first scan, or bytes that are no segment: the walk judges them
};

// The first image's marker segments, read up to its first scan.
struct Header {
    HeaderPhase phase;
    int signature; // bytes of start-of-image taken
    int high;
    size_t length; // the body's
    size_t taken;  // of the body
    uint64_t body_start;
    Segment segment;
    bool has_xmp, has_mpf;
};

// The MPF index: its entries, in the segment's copy, and where its TIFF
// header begins in the file, which its offsets count from.
struct Mpf {
    bool little_endian;
    size_t entries; // in the segment's copy
    uint32_t count;
    uint32_t next; // the entry to look at next
    uint64_t tiff;
};

// --- XMP: the video's place ------------------------------------------------

// The names whose values place a Motion Photo's video, as the XMP packet
// spells them; each one's first character occurs in it once, so a match
// that fails can start again at the byte where it failed.
enum XmpName { micro_video_offset, container_item, item_semantic, item_length, item_padding };
// Arrays, not pointers, so that the table needs no relocation.
constexpr char xmp_names[][32] = {"GCamera:MicroVideoOffset", "<Container:Item", "Item:Semantic",
                                  "Item:Length", "Item:Padding"};
constexpr int xmp_name_count = sizeof xmp_names / sizeof xmp_names[0];
constexpr size_t xmp_value_capacity = 24;

enum class XmpPhase : unsigned char { names, before_value, before_quote, value };

// The XMP packet read as it passes: names matched, the value of the one
// found, and what the values have given.
struct Xmp {
    XmpPhase phase;
    unsigned char matched[xmp_name_count];
    int name;
    unsigned char close; // the byte that ends the value
    char value[xmp_value_capacity];
    size_t value_length; // past the capacity: too long to be one of ours
    bool has_offset;
    uint64_t offset;
    // The Container item being read, and the bytes from the start of the
    // MotionPhoto item to the end, once it has come.
    bool item_open, item_motion;
    uint64_t item_bytes;
    bool motion_seen;
    uint64_t from_end;
};

// --- What follows an image -------------------------------------------------

enum class Stage : unsigned char {
    first_image,
    padding,  // zero bytes after an image or a box
    head,     // the first bytes of a region, gathered to name it
    image,    // a further image
    box_size, // a box's 64-bit size
    box_body,
    rest, // named bytes, to the end of the region
};

constexpr size_t box_header = 8;
constexpr size_t large_box_header = 16;
constexpr size_t head_size = 8;  // the bytes that name a region
constexpr size_t size_zeros = 3; // a box's size may begin with this many zero bytes
constexpr size_t head_capacity = 16;

// The tail of an older image: how far the bytes so far may be one.
struct Tail {
    bool possible;
    bool ended; // FF D9 has come: zero padding alone may follow
    bool after_ff;
};

} // namespace

struct jpg_file_checker {
    jpg_deep_checker *deep; // at the deep level
    uint64_t fed;           // the bytes taken, from the first
    uint64_t image_start;   // the image being checked
    uint64_t first_end;     // 0 until the first image is whole
    uint64_t last_end;      // of the last whole image
    // The region after an image: where the image that the index puts
    // next begins (the bytes before it are a gap), the head and where it
    // began, the zeros before it, the boxes, the named bytes' tail scan.
    uint64_t bound;
    uint64_t head_start;
    uint64_t box_left;
    uint64_t video_start;
    size_t head_length;
    size_t prefill; // zero bytes in the head before its first other byte
    size_t zero_run;
    jpg_damage damage;
    Mpf mpf;
    Header header;
    Xmp xmp;
    jpg_checker walk; // at the structure level
    unsigned flags;
    int answer;
    uint32_t images;
    int kind, after; // named so far: JPG_TRAILING_NONE until
    Stage stage;
    bool finished;
    bool refused;
    bool padding, padding_after; // zero padding seen, and since the last image began
    bool gap;
    bool after_box; // the head is where the next box may begin
    bool box_cut;
    bool has_video;
    bool tail_scan, region_kind;
    Tail tail;
    unsigned char head[head_capacity];
    unsigned char segment[segment_capacity]; // the MPF segment's body
};

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint32_t read16(bool little_endian, const unsigned char *p)
{
    return little_endian ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : uint32_t{p[0]} << 8 | p[1];
}

uint32_t read32(bool little_endian, const unsigned char *p)
{
    if (little_endian)
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t read64(const unsigned char *p)
{
    return uint64_t{read32(false, p)} << 32 | read32(false, p + 4);
}

// --- The image checkers ----------------------------------------------------

void image_reset(jpg_file_checker *c)
{
    if (c->deep)
        jpg_deep_checker_reset(c->deep);
    else
        jpg_checker_init(&c->walk);
}

int image_feed(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    if (c->deep)
        return jpg_deep_checker_feed(c->deep, data, size);
    return jpg_checker_feed(&c->walk, data, size);
}

int image_finish(jpg_file_checker *c)
{
    return c->deep ? jpg_deep_checker_finish(c->deep) : jpg_checker_finish(&c->walk);
}

uint64_t image_end(const jpg_file_checker *c)
{
    return c->deep ? jpg_deep_checker_end(c->deep) : jpg_checker_end(&c->walk);
}

void keep_damage(jpg_file_checker *c)
{
    if (c->deep)
        jpg_deep_checker_damage(c->deep, &c->damage);
}

// --- The MPF index -----------------------------------------------------------

// The MP Index IFD of the segment's body (length bytes in the copy): a TIFF
// header after "MPF\0", the IFD that it points to, and in it the MP Entry
// field, 16 bytes an image (attribute, size, offset, two dependents), its
// offsets counted from the TIFF header. A segment that does not hold one
// whole is no index.
void read_mpf_index(jpg_file_checker *c, size_t length)
{
    const unsigned char *tiff = c->segment + mpf_id_size;
    size_t size = length - mpf_id_size;
    if (size < 8)
        return;
    bool little = std::memcmp(tiff, "II*\0", 4) == 0;
    if (!little && std::memcmp(tiff, "MM\0*", 4) != 0)
        return;
    uint32_t ifd = read32(little, tiff + 4);
    if (ifd > size || size - ifd < 2)
        return;
    uint32_t fields = read16(little, tiff + ifd);
    if ((size - ifd - 2) / 12 < fields)
        return;
    for (uint32_t i = 0; i < fields; i++) {
        const unsigned char *field = tiff + ifd + 2 + size_t{12} * i;
        if (read16(little, field) != 0xB002)
            continue;
        uint32_t bytes = read32(little, field + 4), at = read32(little, field + 8);
        if (bytes % 16 != 0 || at > size || size - at < bytes)
            return;
        c->mpf = Mpf{little, mpf_id_size + at, bytes / 16, 0, c->header.body_start + mpf_id_size};
        return;
    }
}

// Where the next image that the index lists begins, in *offset; false when
// none is left. The entries of offset 0 are the first image's.
bool next_listed(jpg_file_checker *c, uint64_t *offset)
{
    Mpf *mpf = &c->mpf;
    while (mpf->next < mpf->count) {
        const unsigned char *entry = c->segment + mpf->entries + size_t{16} * mpf->next++;
        uint32_t at = read32(mpf->little_endian, entry + 8);
        if (at != 0) {
            *offset = mpf->tiff + at;
            return true;
        }
    }
    return false;
}

// --- The XMP packet --------------------------------------------------------

bool is_space(int byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// The value without the spaces around it.
void trim(const char **text, size_t *length)
{
    while (*length > 0 && is_space(**text))
        ++*text, --*length;
    while (*length > 0 && is_space((*text)[*length - 1]))
        --*length;
}

// A decimal value, spaces around it aside; false when it is none.
bool decimal(const char *text, size_t length, uint64_t *value)
{
    trim(&text, &length);
    if (length == 0 || length > 19)
        return false;
    uint64_t n = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    *value = n;
    return true;
}

bool holds_word(const char *text, size_t length, const char *word)
{
    trim(&text, &length);
    return length == std::strlen(word) && std::memcmp(text, word, length) == 0;
}

// A Container item is done: from the MotionPhoto item on, the items'
// lengths and paddings lie between the video's start and the file's end.
void close_item(Xmp *x)
{
    if (!x->item_open)
        return;
    x->item_open = false;
    if (x->item_motion) {
        x->motion_seen = true;
        x->from_end = x->item_bytes;
    } else if (x->motion_seen) {
        x->from_end = add_saturating(x->from_end, x->item_bytes);
    }
}

void open_item(Xmp *x)
{
    close_item(x);
    x->item_open = true;
    x->item_motion = false;
    x->item_bytes = 0;
}

void xmp_value(Xmp *x)
{
    if (x->value_length > sizeof x->value)
        return;
    uint64_t n = 0;
    if (x->name == micro_video_offset) {
        if (decimal(x->value, x->value_length, &n)) {
            x->has_offset = true;
            x->offset = n;
        }
        return;
    }
    bool empty = holds_word(x->value, x->value_length, "");
    if (empty)
        return; // an element's closing tag
    if (!x->item_open)
        open_item(x);
    if (x->name == item_semantic)
        x->item_motion = holds_word(x->value, x->value_length, "MotionPhoto");
    else if (decimal(x->value, x->value_length, &n))
        x->item_bytes = add_saturating(x->item_bytes, n);
}

void match_names(Xmp *x, int byte)
{
    for (int k = 0; k < xmp_name_count; k++) {
        const char *name = xmp_names[k];
        if (byte == name[x->matched[k]])
            x->matched[k]++;
        else
            x->matched[k] = byte == name[0] ? 1 : 0;
        if (name[x->matched[k]] != '\0')
            continue;
        std::memset(x->matched, 0, sizeof x->matched);
        if (k == container_item) {
            open_item(x);
            return;
        }
        x->name = k;
        x->phase = XmpPhase::before_value;
        return;
    }
}

void open_value(Xmp *x, int close)
{
    x->phase = XmpPhase::value;
    x->close = static_cast<unsigned char>(close);
    x->value_length = 0;
}

// One byte of the packet: a name, then its value, as an attribute
// (name="value", or in single quotes) or as an element (<name>value<).
void xmp_byte(Xmp *x, int byte)
{
    switch (x->phase) {
    case XmpPhase::names:
        match_names(x, byte);
        return;
    case XmpPhase::before_value:
        if (is_space(byte))
            return;
        if (byte == '=')
            x->phase = XmpPhase::before_quote;
        else if (byte == '>')
            open_value(x, '<');
        else
            x->phase = XmpPhase::names;
        return;
    case XmpPhase::before_quote:
        if (is_space(byte))
            return;
        if (byte == '"' || byte == '\'')
            open_value(x, byte);
        else
            x->phase = XmpPhase::names;
        return;
    case XmpPhase::value:
    default:
        if (byte == x->close) {
            xmp_value(x);
            x->phase = XmpPhase::names;
        } else if (x->value_length++ < sizeof x->value) {
            x->value[x->value_length - 1] = static_cast<char>(byte);
        }
        return;
    }
}

void xmp_feed(Xmp *x, const unsigned char *data, size_t size)
{
    for (size_t i = 0; i < size; i++)
        xmp_byte(x, data[i]);
}

// How many bytes before the file's end the XMP puts the video; 0: it does
// not say.
uint64_t video_length(const Xmp *x)
{
    if (x->has_offset && x->offset > 0)
        return x->offset;
    return x->motion_seen ? x->from_end : 0;
}

// --- The first image's segments, on the side --------------------------------

// What the file check reads of an APP segment: the first XMP packet and
// the first MPF index; others are skipped.
Segment segment_of(const Header *h, int marker)
{
    if (marker == app1 && !h->has_xmp)
        return Segment::maybe_xmp;
    if (marker == app2 && !h->has_mpf)
        return Segment::maybe_mpf;
    return Segment::skipped;
}

void end_segment(jpg_file_checker *c)
{
    Header *h = &c->header;
    if (h->segment == Segment::mpf)
        read_mpf_index(c, h->length);
    else if (h->segment == Segment::xmp)
        close_item(&c->xmp);
    h->phase = HeaderPhase::marker_prefix;
}

// One of a segment's first bytes, which tell what it is.
void identify(jpg_file_checker *c, int byte)
{
    Header *h = &c->header;
    size_t i = h->taken++;
    if (h->segment == Segment::maybe_xmp) {
        if (byte != static_cast<unsigned char>(xmp_id[i]))
            h->segment = Segment::skipped;
        else if (i + 1 == xmp_id_size)
            h->segment = Segment::xmp, h->has_xmp = true;
        return;
    }
    c->segment[i] = static_cast<unsigned char>(byte);
    if (byte != static_cast<unsigned char>(mpf_id[i]))
        h->segment = Segment::skipped;
    else if (i + 1 == mpf_id_size)
        h->segment = Segment::mpf, h->has_mpf = true;
}

size_t header_body(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    Header *h = &c->header;
    size_t run = size < h->length - h->taken ? size : h->length - h->taken;
    size_t i = 0;
    for (; i < run && (h->segment == Segment::maybe_xmp || h->segment == Segment::maybe_mpf); i++)
        identify(c, data[i]);
    if (h->segment == Segment::xmp)
        xmp_feed(&c->xmp, data + i, run - i);
    else if (h->segment == Segment::mpf)
        std::memcpy(c->segment + h->taken, data + i, run - i);
    h->taken += run - i;
    if (h->taken == h->length)
        end_segment(c);
    return run;
}

// A byte of a marker or a length, at offset at in the file. Markers
// without a segment are stepped over; the first scan, or anything that is
// no marker, ends the reading: the walk judges the image.
void header_byte(jpg_file_checker *c, int byte, uint64_t at)
{
    Header *h = &c->header;
    switch (h->phase) {
    case HeaderPhase::signature:
        if (byte != (h->signature == 0 ? marker_prefix : soi))
            h->phase = HeaderPhase::done;
        else if (++h->signature == 2)
            h->phase = HeaderPhase::marker_prefix;
        return;
    case HeaderPhase::marker_prefix:
        h->phase = byte == marker_prefix ? HeaderPhase::marker_code : HeaderPhase::done;
        return;
    case HeaderPhase::marker_code:
        if (byte == marker_prefix)
            return;
        if (byte == 0 || byte == soi || byte == eoi || byte == sos)
            h->phase = HeaderPhase::done;
        else if (byte == 0x01 || (byte >= 0xD0 && byte <= 0xD7))
            h->phase = HeaderPhase::marker_prefix;
        else {
            h->segment = segment_of(h, byte);
            h->phase = HeaderPhase::length_high;
        }
        return;
    case HeaderPhase::length_high:
        h->high = byte;
        h->phase = HeaderPhase::length_low;
        return;
    case HeaderPhase::length_low:
    default:
        h->length = static_cast<size_t>(h->high << 8 | byte);
        if (h->length < 2) {
            h->phase = HeaderPhase::done;
            return;
        }
        h->length -= 2;
        h->taken = 0;
        h->body_start = at + 1;
        h->phase = HeaderPhase::body;
        if (h->length == 0)
            end_segment(c);
        return;
    }
}

void read_header(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    size_t i = 0;
    while (i < size && c->header.phase != HeaderPhase::done) {
        if (c->header.phase == HeaderPhase::body) {
            i += header_body(c, data + i, size - i);
        } else {
            header_byte(c, data[i], c->fed + i);
            i++;
        }
    }
}

// --- Naming what follows ---------------------------------------------------

// Arrays, not pointers, so that the table needs no relocation.
struct Signature {
    char bytes[8];
    size_t length;
    int kind;
    bool any_case;
};

constexpr Signature signatures[] = {
    {"\xFF\xD8\xFF", 3, JPG_TRAILING_JPEG, false},
    {"PK\x03\x04", 4, JPG_TRAILING_ZIP, false},
    {"PK\x05\x06", 4, JPG_TRAILING_ZIP, false},
    {"PK\x07\x08", 4, JPG_TRAILING_ZIP, false},
    {"Rar!\x1A\x07", 6, JPG_TRAILING_RAR, false},
    {"7z\xBC\xAF\x27\x1C", 6, JPG_TRAILING_7Z, false},
    {"\x1F\x8B", 2, JPG_TRAILING_GZIP, false},
    {"%PDF-", 5, JPG_TRAILING_PDF, false},
    {"#!", 2, JPG_TRAILING_SCRIPT, false},
    {"<?php", 5, JPG_TRAILING_SCRIPT, true},
    {"<?=", 3, JPG_TRAILING_SCRIPT, false},
    {"<%", 2, JPG_TRAILING_SCRIPT, false},
    {"<script", 7, JPG_TRAILING_SCRIPT, true},
};

int lower(int byte)
{
    return byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte;
}

bool begins_with(const unsigned char *bytes, size_t length, const Signature &s)
{
    if (length < s.length)
        return false;
    for (size_t i = 0; i < s.length; i++) {
        int byte = s.any_case ? lower(bytes[i]) : bytes[i];
        if (byte != static_cast<unsigned char>(s.bytes[i]))
            return false;
    }
    return true;
}

// What the bytes of a region begin with, from the signature table; other
// bytes are JPG_TRAILING_OTHER (the tail scan may find them an old tail).
int signature_kind(const unsigned char *bytes, size_t length)
{
    for (const Signature &s : signatures)
        if (begins_with(bytes, length, s))
            return s.kind;
    return JPG_TRAILING_OTHER;
}

// A byte after 0xFF in the middle of an image: stuffing, fill, a restart
// marker, or a marker that comes between scans.
bool middle_marker(int code)
{
    return code == 0 || code == marker_prefix || (code >= 0xD0 && code <= 0xD7) || code == 0xC4 ||
           code == 0xCC || code == sos || code == 0xDB || code == 0xDD || code == 0xFE ||
           (code >= 0xE0 && code <= 0xEF);
}

// The tail scan: coded data and middle markers up to 0xFF 0xD9, then zero
// padding alone.
void scan_tail(Tail *t, const unsigned char *data, size_t size)
{
    const unsigned char *pos = data, *end = data + size;
    while (pos < end && t->possible) {
        if (t->ended) {
            t->possible = *pos++ == 0;
            continue;
        }
        if (!t->after_ff) {
            const void *ff = std::memchr(pos, marker_prefix, static_cast<size_t>(end - pos));
            if (!ff)
                return;
            pos = static_cast<const unsigned char *>(ff) + 1;
            t->after_ff = true;
            continue;
        }
        int byte = *pos++;
        if (byte == eoi)
            t->ended = true;
        else if (!middle_marker(byte))
            t->possible = false;
        t->after_ff = byte == marker_prefix;
    }
}

// The region's bytes from the head on are named kind: the rest of the
// region is not looked at, but for the tail scan of bytes without a
// signature.
void name_rest(jpg_file_checker *c, int kind, const unsigned char *bytes, size_t length)
{
    c->stage = Stage::rest;
    c->region_kind = c->kind == JPG_TRAILING_NONE;
    if (c->region_kind)
        c->kind = kind;
    c->after = kind;
    c->refused = true;
    c->tail_scan = kind == JPG_TRAILING_OTHER;
    c->tail = Tail{true, false, false};
    if (c->tail_scan)
        scan_tail(&c->tail, bytes, length);
}

// The end of named bytes: bytes without a signature are an old image's
// tail when the scan found them one.
void end_rest(jpg_file_checker *c)
{
    if (!c->tail_scan || !c->tail.possible || !c->tail.ended)
        return;
    if (c->region_kind)
        c->kind = JPG_TRAILING_JPEG_TAIL;
    c->after = JPG_TRAILING_JPEG_TAIL;
}

// --- Images after the first ---------------------------------------------------

void open_region(jpg_file_checker *c, uint64_t end);

// The image checker's answer on the bytes at data, the first of which is
// at offset at in the file; returns how many of them the image took.
size_t image_answer(jpg_file_checker *c, const unsigned char *data, size_t size, uint64_t at)
{
    int answer = image_feed(c, data, size);
    if (answer == JPG_NEED_MORE)
        return size;
    if (answer != JPG_WHOLE) {
        // Where the index puts an image, the bytes are not one.
        if (answer == JPG_NOT_JPEG && c->images > 1)
            answer = JPG_CORRUPT;
        c->answer = answer;
        keep_damage(c);
        return size;
    }
    uint64_t end = c->image_start + image_end(c);
    if (c->images == 1) {
        c->first_end = end;
        keep_damage(c);
    }
    c->last_end = end;
    open_region(c, end);
    return static_cast<size_t>(end - at);
}

void start_image(jpg_file_checker *c, uint64_t at)
{
    c->images++;
    if (c->kind == JPG_TRAILING_NONE)
        c->kind = JPG_TRAILING_JPEG;
    c->after = JPG_TRAILING_NONE;
    c->padding_after = false;
    c->stage = Stage::image;
    c->bound = unbounded;
    c->gap = false;
    c->image_start = at;
    image_reset(c);
}

// After an image's end: padding and what follows it, up to the next image
// that the index lists, if any, which must not begin inside the image.
void open_region(jpg_file_checker *c, uint64_t end)
{
    c->stage = Stage::padding;
    c->zero_run = 0;
    c->after_box = false;
    c->gap = false;
    c->bound = unbounded;
    uint64_t next = 0;
    if (!next_listed(c, &next))
        return;
    if (next < end) {
        c->answer = JPG_CORRUPT;
        return;
    }
    c->bound = next;
    c->gap = true;
}

// --- Boxes ------------------------------------------------------------------

bool printable(const unsigned char *type)
{
    for (int i = 0; i < 4; i++)
        if (type[i] < 0x20 || type[i] > 0x7E)
            return false;
    return true;
}

// An ISO-BMFF box's header: a 32-bit size (0: to the end; 1: a 64-bit
// size follows; else at least the header) and a printable type.
bool box_sane(const unsigned char *header)
{
    uint32_t size = read32(false, header);
    return (size == 0 || size == 1 || size >= box_header) && printable(header + 4);
}

// The head where the next box may begin, at offset at.
void open_box_head(jpg_file_checker *c, uint64_t at)
{
    c->stage = Stage::head;
    c->after_box = true;
    c->head_length = 0;
    c->prefill = 0;
    c->head_start = at;
}

// The body of the box whose header the head holds (unbounded: to the end).
void open_box_body(jpg_file_checker *c, uint64_t left)
{
    c->box_left = left;
    c->stage = Stage::box_body;
    if (left == 0)
        open_box_head(c, c->head_start + c->head_length);
}

// A box whose header is the head's 8 bytes from at: the video's first, or
// the next.
void open_box(jpg_file_checker *c, size_t at)
{
    c->head_start += at;
    if (!c->has_video) {
        c->has_video = true;
        c->video_start = c->head_start;
    }
    if (c->kind == JPG_TRAILING_NONE)
        c->kind = JPG_TRAILING_MP4;
    c->after = JPG_TRAILING_MP4;
    std::memmove(c->head, c->head + at, box_header);
    c->head_length = box_header;
    uint32_t size = read32(false, c->head);
    if (size == 1)
        c->stage = Stage::box_size;
    else
        open_box_body(c, size == 0 ? unbounded : size - box_header);
}

// --- The head of a region ----------------------------------------------------

void name_head(jpg_file_checker *c)
{
    const unsigned char *bytes = c->head + c->prefill;
    size_t length = c->head_length - c->prefill;
    int kind = signature_kind(bytes, length);
    if (kind == JPG_TRAILING_JPEG && !c->gap) {
        start_image(c, c->head_start + c->prefill);
        image_answer(c, bytes, length, c->image_start); // too few bytes to end an image
        return;
    }
    name_rest(c, kind == JPG_TRAILING_JPEG ? JPG_TRAILING_OTHER : kind, bytes, length);
}

void head_grew(jpg_file_checker *c);

// After a box, 8 bytes that are no box header: zero padding, or bytes to
// name, with as many zeros before them as a box's size may begin with.
void after_boxes(jpg_file_checker *c)
{
    c->after_box = false;
    size_t zeros = 0;
    while (zeros < c->head_length && c->head[zeros] == 0)
        zeros++;
    if (zeros == c->head_length) {
        c->stage = Stage::padding;
        c->zero_run = zeros;
        return;
    }
    size_t drop = zeros > size_zeros ? zeros - size_zeros : 0;
    std::memmove(c->head, c->head + drop, c->head_length - drop);
    c->head_length -= drop;
    c->head_start += drop;
    c->prefill = zeros - drop;
    head_grew(c);
}

// The head holds one byte more: a box begins where "ftyp" stands 4 bytes
// after a sane size (whose first bytes may be zeros that padding took),
// else 8 bytes from the first that is not zero name the region.
void head_grew(jpg_file_checker *c)
{
    size_t n = c->head_length;
    if (c->after_box) {
        if (n < box_header)
            return;
        if (box_sane(c->head))
            open_box(c, 0);
        else
            after_boxes(c);
        return;
    }
    if (n >= box_header && n - box_header <= c->prefill && !c->gap) {
        const unsigned char *header = c->head + n - box_header;
        if (std::memcmp(header + 4, "ftyp", 4) == 0 && box_sane(header)) {
            open_box(c, n - box_header);
            return;
        }
    }
    if (n == c->prefill + head_size)
        name_head(c);
}

// The file ends while the head is short: it is named from the bytes
// there are; after a box, bytes other than zeros are the next box's
// header, cut short.
void end_head(jpg_file_checker *c)
{
    if (!c->after_box) {
        name_head(c);
        return;
    }
    c->stage = Stage::padding;
    for (size_t i = 0; i < c->head_length; i++)
        if (c->head[i] != 0)
            c->box_cut = true;
}

// --- The stages --------------------------------------------------------------

size_t take_padding(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0)
        zeros++;
    c->zero_run += zeros;
    if (zeros > 0)
        c->padding = c->padding_after = true;
    if (zeros == size)
        return size;
    c->stage = Stage::head;
    c->prefill = c->zero_run < size_zeros ? c->zero_run : size_zeros;
    std::memset(c->head, 0, c->prefill);
    c->head_length = c->prefill;
    c->head_start = c->fed + zeros - c->prefill;
    return zeros;
}

size_t take_head(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    size_t used = 0;
    while (used < size && c->stage == Stage::head) {
        c->head[c->head_length++] = data[used++];
        head_grew(c);
    }
    return used;
}

size_t take_box_size(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    size_t want = large_box_header - c->head_length;
    size_t used = size < want ? size : want;
    std::memcpy(c->head + c->head_length, data, used);
    c->head_length += used;
    if (c->head_length < large_box_header)
        return used;
    uint64_t box_size = read64(c->head + box_header);
    if (box_size >= large_box_header) {
        open_box_body(c, box_size - large_box_header);
        return used;
    }
    name_rest(c, JPG_TRAILING_OTHER, nullptr, 0);
    c->tail_scan = false; // it began as a box
    return used;
}

size_t take_box_body(jpg_file_checker *c, size_t size)
{
    if (c->box_left == unbounded)
        return size;
    size_t used = c->box_left < size ? static_cast<size_t>(c->box_left) : size;
    c->box_left -= used;
    if (c->box_left == 0)
        open_box_head(c, c->fed + used);
    return used;
}

size_t take_rest(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    if (c->tail_scan)
        scan_tail(&c->tail, data, size);
    return size;
}

size_t take_stage(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    switch (c->stage) {
    case Stage::first_image:
        if (c->header.phase != HeaderPhase::done)
            read_header(c, data, size);
        return image_answer(c, data, size, c->fed);
    case Stage::image:
        return image_answer(c, data, size, c->fed);
    case Stage::padding:
        return take_padding(c, data, size);
    case Stage::head:
        return take_head(c, data, size);
    case Stage::box_size:
        return take_box_size(c, data, size);
    case Stage::box_body:
        return take_box_body(c, size);
    case Stage::rest:
    default:
        return take_rest(c, data, size);
    }
}

// The region before an image that the index places ends at it.
void end_region(jpg_file_checker *c)
{
    if (c->stage == Stage::head)
        end_head(c);
    if (c->stage == Stage::rest)
        end_rest(c);
}

// Takes bytes until they are used up or the answer is final; returns how
// many are left.
size_t take(jpg_file_checker *c, const unsigned char *data, size_t size)
{
    while (size > 0 && c->answer == going) {
        if (c->fed == c->bound) {
            end_region(c);
            start_image(c, c->fed);
            continue;
        }
        size_t span = size;
        if (c->bound != unbounded && c->bound - c->fed < span)
            span = static_cast<size_t>(c->bound - c->fed);
        size_t used = take_stage(c, data, span);
        data += used;
        size -= used;
        c->fed += used;
    }
    return size;
}

// --- The verdict -------------------------------------------------------------

// Only boxes where the first image's XMP puts a Motion Photo's video are
// that video: eight bytes of a box header are all it takes to wrap
// anything else, so boxes that no XMP places are refused, and boxes where
// the XMP does not put the video are named other bytes; neither cuts the
// file short by running past its end. Boxes that begin where a file
// longer than this one would hold the video, cut short, are the video cut
// short.
void place_video(jpg_file_checker *c)
{
    if (!c->has_video)
        return;
    uint64_t length = video_length(&c->xmp);
    uint64_t to_end = c->fed - c->video_start;
    if (length != 0 && (to_end == length || (c->box_cut && length > to_end)))
        return;
    if (length != 0 && c->kind == JPG_TRAILING_MP4)
        c->kind = JPG_TRAILING_OTHER;
    if (length != 0 && c->after == JPG_TRAILING_MP4)
        c->after = JPG_TRAILING_OTHER;
    c->refused = true;
    c->box_cut = false;
}

// The end of the file in the stage it came in.
int end_of_file(jpg_file_checker *c)
{
    if (c->stage == Stage::head)
        end_head(c);
    switch (c->stage) {
    case Stage::first_image: {
        int answer = image_finish(c);
        keep_damage(c);
        return answer;
    }
    case Stage::image: {
        int answer = image_finish(c);
        keep_damage(c);
        // A lone 0xFF where the index puts an image: cut short.
        return answer == JPG_NOT_JPEG ? JPG_TRUNCATED : answer;
    }
    case Stage::box_size:
        c->box_cut = true;
        break;
    case Stage::box_body:
        c->box_cut = c->box_left != unbounded;
        break;
    case Stage::rest:
        end_rest(c);
        break;
    default:
        break;
    }
    place_video(c);
    if (c->bound != unbounded || c->box_cut)
        return JPG_TRUNCATED;
    if (c->refused && (c->flags & JPG_REJECT_TRAILING))
        return JPG_REJECTED;
    return JPG_WHOLE;
}

void reset(jpg_file_checker *c)
{
    unsigned flags = c->flags;
    jpg_deep_checker *deep = c->deep;
    std::memset(c, 0, offsetof(jpg_file_checker, segment));
    c->flags = flags;
    c->deep = deep;
    c->answer = going;
    c->stage = Stage::first_image;
    c->images = 1;
    c->bound = unbounded;
    c->header.phase = HeaderPhase::signature;
    image_reset(c);
}

int answer_of(const jpg_file_checker *c)
{
    return c->answer == going ? JPG_NEED_MORE : c->answer;
}

} // namespace

jpg_file_checker *jpg_file_checker_new(unsigned flags, size_t memory_limit)
{
    if ((flags & ~known_flags) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    void *memory = std::calloc(1, sizeof(jpg_file_checker));
    if (!memory) {
        errno = ENOMEM;
        return nullptr;
    }
    auto *checker = static_cast<jpg_file_checker *>(memory);
    checker->flags = flags;
    if (flags & JPG_DEEP) {
        checker->deep = jpg_deep_checker_new(memory_limit);
        if (!checker->deep) {
            std::free(checker);
            return nullptr;
        }
    }
    reset(checker);
    return checker;
}

void jpg_file_checker_reset(jpg_file_checker *checker)
{
    reset(checker);
}

int jpg_file_checker_feed(jpg_file_checker *checker, const void *data, size_t size)
{
    if (checker->finished)
        return answer_of(checker);
    size_t left = size;
    if (checker->answer == going)
        left = take(checker, static_cast<const unsigned char *>(data), size);
    // After the first image, every byte counts into the trailing size.
    if (checker->first_end != 0)
        checker->fed += left;
    return answer_of(checker);
}

int jpg_file_checker_finish(jpg_file_checker *checker)
{
    if (!checker->finished && checker->answer == going)
        checker->answer = end_of_file(checker);
    checker->finished = true;
    return checker->answer;
}

uint64_t jpg_file_checker_end(const jpg_file_checker *checker)
{
    return checker->first_end;
}

void jpg_file_checker_trailing(const jpg_file_checker *checker, jpg_trailing *trailing)
{
    *trailing = jpg_trailing{};
    if (checker->first_end == 0)
        return;
    trailing->size = checker->fed - checker->first_end;
    trailing->images = checker->images;
    trailing->kind = checker->kind;
    if (trailing->kind == JPG_TRAILING_NONE && checker->padding)
        trailing->kind = JPG_TRAILING_ZEROS;
    trailing->after = checker->after;
    if (trailing->after == JPG_TRAILING_NONE && checker->padding_after)
        trailing->after = JPG_TRAILING_ZEROS;
}

void jpg_file_checker_damage(const jpg_file_checker *checker, jpg_damage *damage)
{
    *damage = checker->damage;
}

void jpg_file_checker_free(jpg_file_checker *checker)
{
    if (!checker)
        return;
    jpg_deep_checker_free(checker->deep);
    std::free(checker);
}

int jpg_check_file(qor_stream *stream, unsigned flags, size_t memory_limit, jpg_trailing *trailing,
                   jpg_damage *damage)
{
    jpg_file_checker *checker = jpg_file_checker_new(flags, memory_limit);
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
            answer = jpg_file_checker_finish(checker);
            break;
        }
        answer = jpg_file_checker_feed(checker, bytes, static_cast<size_t>(n));
        qor_stream_consume(stream, n);
        // A first image that is not whole ends the reading.
        if (answer != JPG_NEED_MORE && jpg_file_checker_end(checker) == 0)
            break;
    }
    if (trailing)
        jpg_file_checker_trailing(checker, trailing);
    if (damage)
        jpg_file_checker_damage(checker, damage);
    jpg_file_checker_free(checker);
    return answer;
}

int jpg_check_file_buffer(const void *data, size_t size, unsigned flags, size_t memory_limit,
                          jpg_trailing *trailing, jpg_damage *damage)
{
    jpg_file_checker *checker = jpg_file_checker_new(flags, memory_limit);
    if (!checker)
        return -1;
    jpg_file_checker_feed(checker, data, size);
    int answer = jpg_file_checker_finish(checker);
    if (trailing)
        jpg_file_checker_trailing(checker, trailing);
    if (damage)
        jpg_file_checker_damage(checker, damage);
    jpg_file_checker_free(checker);
    return answer;
}
