/*
 * Reads and writes DER with single-octet tags: the length helpers sit under everything, decoding
 * length octets so readers can locate children in place and encoding them in a sizing mode so
 * writers know sizes before emitting octets. Readers share one bounded header check (readChild),
 * and getTLV and getValue reuse the children walk, counting up to an index. Writing takes a size
 * pass before the encode pass: tasn1_sequence_size caches the summed item sizes in contentLength,
 * and tasn1_sequence_encode uses that cache for the outer header and for each item's room. Fixed
 * AlgorithmIdentifier items are served as shared constants.
 */
#include "tasn1.h"

#include "tcore_errors.h"
#include "tcore_mem.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// ---- length octets ----

int tasn1_len_encode(unsigned char *out, int room, int n) {
    // A negative length has no DER form, so it is rejected before any sizing or writing.
    if (n < 0) return TCORE_ERR_ARG;
    // Short form is one octet holding n itself, e.g. n = 0x7F writes 0x7F; the count 1 is returned
    // even when nothing was written.
    if (n < 0x80) {
        if (out && room > 0) out[0] = static_cast<unsigned char>(n);
        return 1;
    }
    int k = 0;
    // k counts the significant octets of n, e.g. n = 300 (0x012C) gives k = 2, n = 0x80 gives k =
    // 1.
    for (unsigned v = static_cast<unsigned>(n); v; v >>= 8) ++k;
    // Sizing mode: only the count is returned, which is how the writers' lenOctets helper measures
    // a header.
    if (!out || room <= 0) return 1 + k;
    if (room < 1 + k) return TCORE_ERR_BUFFER_SMALL;
    out[0] = static_cast<unsigned char>(0x80 | k);
    // Big-endian, most significant octet first: n = 300 writes 0x82 0x01 0x2C and returns 3.
    for (int i = 0; i < k; ++i) out[1 + i] = static_cast<unsigned char>(n >> (8 * (k - 1 - i)));
    return 1 + k;
}

int tasn1_len_decode(const unsigned char *in, int room, int *n) {
    if (!in || !n || room <= 0) return TCORE_ERR_ARG;
    if (in[0] < 0x80) {
        *n = in[0];
        return 1;
    }
    // The low seven bits give the number of length octets that follow.
    int k = in[0] & 0x7f;
    if (k == 0) {  // indefinite form: read as length 0
        *n = 0;
        return 1;
    }
    // More than four octets cannot be accumulated in the 32-bit v below.
    if (k > 4) return TASN1_ERR_LENGTH;
    // The k length octets must lie inside room after the first one, e.g. 0x82 needs room >= 3.
    if (room <= k) return TCORE_ERR_BUFFER_SMALL;
    uint32_t v = 0;
    for (int i = 1; i <= k; ++i) v = (v << 8) | in[i];
    // Four octets can exceed an int, e.g. 0x84 0x80 0x00 0x00 0x00; such lengths are refused
    // rather than wrapped negative.
    if (v > INT_MAX) return TASN1_ERR_LENGTH;
    *n = static_cast<int>(v);
    return 1 + k;
}

// ---- reading ----

namespace {

// One TLV header at `p` with `room` octets left: the tag octet, length
// octets and a content length that fits inside room.
struct Header {
    // Includes the first length octet, as returned by tasn1_len_decode.
    int lenOctets;
    int contentLength;
    // Summed in 64 bits so a content length near INT_MAX cannot overflow before it is compared
    // with room.
    int64_t total() const { return 1 + static_cast<int64_t>(lenOctets) + contentLength; }
};

// 0 and *h filled, or -210003 when the length octets cannot be read or the
// element does not fit in room.
int readChild(const unsigned char *p, int room, Header *h) {
    // A header needs at least the tag octet and one length octet.
    if (room < 2) return TASN1_ERR_LENGTH;
    int r = tasn1_len_decode(p + 1, room - 1, &h->contentLength);
    if (r < 0) return TASN1_ERR_LENGTH;
    h->lenOctets = r;
    // The whole element must fit: with room 10, the octets 0x04 0x0A give total 12 and are
    // rejected.
    if (h->total() > room) return TASN1_ERR_LENGTH;
    return 0;
}

bool isConstructedTag(unsigned char t) { return t == 0x30 || t == 0x31 || t >= 0xA0; }

// A complete item starts at the tag and spans the whole TLV; a contents-only item starts after the
// length octets and spans contentLength.
void fillItem(const unsigned char *at, const Header &h, bool complete, tasn1_item *out) {
    out->tag = at[0];
    out->kind = TASN1_KIND_PLAIN;
    out->ctxNum = 0;
    out->complete = complete ? 1 : 0;
    if (complete) {
        // The cast only satisfies the non-const field; readers never write through it.
        out->bytes = const_cast<unsigned char *>(at);
        out->length = static_cast<int>(h.total());
    } else {
        out->bytes = const_cast<unsigned char *>(at + 1 + h.lenOctets);
        out->length = h.contentLength;
    }
}

int findChild(const unsigned char *tlv, int room, int index, tasn1_item *out, bool complete) {
    if (!tlv || !out || room <= 0 || index < 0) return TCORE_ERR_ARG;
    tasn1_children walk;
    int rc = tasn1_children_begin(tlv, room, &walk);
    if (rc < 0) return rc;
    for (int i = 0;; ++i) {
        // Captured before tasn1_children_next advances walk.pos, so it still points at the child
        // about to be returned.
        const unsigned char *at = tlv + walk.pos;
        tasn1_item child;
        rc = tasn1_children_next(&walk, &child);
        if (rc < 0) return rc;
        // The children ran out before reaching index.
        if (rc == 0) return TCORE_ERR_OFFSET;
        if (i == index) {
            Header h;
            // The header is read again because tasn1_children_next reports only the complete form;
            // it cannot fail here, since the same octets with the same remaining room were just
            // accepted.
            readChild(at, room - static_cast<int>(at - tlv), &h);
            fillItem(at, h, complete, out);
            return 0;
        }
    }
}

}  // namespace

int tasn1_sequence_decode_getSize(const unsigned char *tlv, int room) {
    if (!tlv || room <= 0) return TCORE_ERR_ARG;
    if (room < 2) return TASN1_ERR_LENGTH;
    int outerLen = 0;
    int r = tasn1_len_decode(tlv + 1, room - 1, &outerLen);
    if (r < 0) return TASN1_ERR_LENGTH;
    // The outer element must fit in room before its children are counted.
    if (1 + static_cast<int64_t>(r) + outerLen > room) return TASN1_ERR_LENGTH;
    // Also reached for the indefinite form, which reads as length 0.
    if (outerLen == 0) return 0;

    int count = 0;
    // Children are counted up to room, each header checked by readChild: 30 06 02 01 05 02 01 07
    // gives 2.
    for (int pos = 1 + r; pos < room; ++count) {
        Header h;
        int rc = readChild(tlv + pos, room - pos, &h);
        if (rc < 0) return rc;
        pos += static_cast<int>(h.total());
    }
    return count;
}

int tasn1_children_begin(const unsigned char *tlv, int room, tasn1_children *walk) {
    if (!tlv || !walk || room <= 0) return TCORE_ERR_ARG;
    // Only constructed tags have children to walk.
    if (!isConstructedTag(tlv[0])) return TASN1_ERR_NOT_CONSTRUCTED;
    if (room < 2) return TASN1_ERR_LENGTH;
    int outerLen = 0;
    int r = tasn1_len_decode(tlv + 1, room - 1, &outerLen);
    if (r < 0) return TASN1_ERR_LENGTH;
    walk->tlv = tlv;
    walk->room = room;
    // The first child begins right after the outer length octets.
    walk->pos = 1 + r;
    walk->failed = 0;
    return 0;
}

int tasn1_children_next(tasn1_children *walk, tasn1_item *out) {
    if (!walk || !out || !walk->tlv) return TCORE_ERR_ARG;
    // Once a child was unreadable, its position cannot be trusted, so every later call fails too.
    if (walk->failed) return TASN1_ERR_LENGTH;
    // The walk ends when pos reaches room, not at the outer element's declared length.
    if (walk->pos >= walk->room) return 0;
    const unsigned char *at = walk->tlv + walk->pos;
    Header h;
    if (readChild(at, walk->room - walk->pos, &h) < 0) {
        walk->failed = 1;
        return TASN1_ERR_LENGTH;
    }
    fillItem(at, h, true, out);
    // Advances past the whole child so the next call starts at its sibling.
    walk->pos += static_cast<int>(h.total());
    return 1;
}

int tasn1_sequence_decode_getTLV(const unsigned char *tlv, int room, int index, tasn1_item *out) {
    return findChild(tlv, room, index, out, true);
}

int tasn1_sequence_decode_getValue(const unsigned char *tlv, int room, int index, tasn1_item *out) {
    return findChild(tlv, room, index, out, false);
}

int tasn1_decode_tlv(const unsigned char *tlv, int room, tasn1_item *out) {
    if (!tlv || !out || room <= 0) return TCORE_ERR_ARG;
    if (room < 2) return TASN1_ERR_LENGTH;
    int len = 0;
    int r = tasn1_len_decode(tlv + 1, room - 1, &len);
    if (r < 0) return TASN1_ERR_LENGTH;
    // Unlike the child readers, contents that overrun room report -10003 here.
    if (1 + static_cast<int64_t>(r) + len > room) return TCORE_ERR_BUFFER_SMALL;
    out->tag = tlv[0];
    out->bytes = len > 0 ? const_cast<unsigned char *>(tlv + 1 + r) : nullptr;
    out->length = len;
    out->complete = 0;
    out->kind = TASN1_KIND_PLAIN;
    out->ctxNum = 0;
    return 0;
}

// ---- writing ----

namespace {

// Length octets only, via the encoder's sizing mode (out null).
int lenOctets(int n) { return tasn1_len_encode(nullptr, 0, n); }

// 1 + L(n) + n, or -10003 when it does not fit an int.
int tlvSize(int n) {
    // n = 200 needs 0x81 0xC8, so the size is 1 + 2 + 200 = 203; 64-bit sum catches n near
    // INT_MAX.
    int64_t s = 1 + static_cast<int64_t>(lenOctets(n)) + n;
    return s > INT_MAX ? TCORE_ERR_BUFFER_SMALL : static_cast<int>(s);
}

// Writes a header (tag, length octets); returns octets written.
int putHeader(unsigned char *out, unsigned char tag, int n) {
    out[0] = tag;
    // Room 5 covers the longest form, 0x84 plus four octets, for any non-negative int.
    return 1 + tasn1_len_encode(out + 1, 5, n);
}

// Copies n content octets, zeros when the item has no bytes.
void putContents(unsigned char *out, const unsigned char *bytes, int n) {
    if (n <= 0) return;
    // Null bytes still fill n zero octets, so the encoded size stays as computed.
    if (bytes) memcpy(out, bytes, static_cast<size_t>(n));
    else memset(out, 0, static_cast<size_t>(n));
}

}  // namespace

int tasn1_item_init(tasn1_item *item) {
    if (!item) return TCORE_ERR_ARG;
    memset(item, 0, sizeof *item);
    return 0;
}

int tasn1_item_size(const tasn1_item *item) {
    if (!item || item->length < 0) return TCORE_ERR_ARG;
    int len = item->length;
    switch (item->kind) {
    case TASN1_KIND_PLAIN:
    case TASN1_KIND_IMPLICIT:
        // An implicit complete item keeps its size because encoding only swaps its first octet.
        return item->complete ? len : tlvSize(len);
    case TASN1_KIND_EXPLICIT: {
        // Contents-only explicit item with length 3: inner TLV 1 + 1 + 3 = 5, outer [n] TLV 1 + 1
        // + 5 = 7; a negative inner code passes through.
        int inner = item->complete ? len : tlvSize(len);
        return inner < 0 ? inner : tlvSize(inner);
    }
    default:
        return TCORE_ERR_OFFSET;
    }
}

int tasn1_item_encode(const tasn1_item *item, unsigned char *out, int room) {
    if (!item || !out || room <= 0) return TCORE_ERR_ARG;
    int size = tasn1_item_size(item);
    if (size < 0) return size;
    // Checking the full size first keeps every later header and content write inside out.
    if (room < size) return TCORE_ERR_BUFFER_SMALL;

    const int len = item->length;
    // Computed for every kind but used only by the explicit and implicit cases.
    const unsigned char ctxTag = static_cast<unsigned char>(0xA0 + item->ctxNum);
    int pos = 0;
    switch (item->kind) {
    case TASN1_KIND_PLAIN:
        // A complete plain item already carries its header, so its bytes are copied unchanged.
        if (!item->complete) pos += putHeader(out, item->tag, len);
        putContents(out + pos, item->bytes, len);
        break;
    case TASN1_KIND_EXPLICIT: {
        int inner = item->complete ? len : tlvSize(len);
        // The outer [n] length covers the inner TLV, whether given complete or built here.
        pos += putHeader(out, ctxTag, inner);
        if (!item->complete) pos += putHeader(out + pos, item->tag, len);
        putContents(out + pos, item->bytes, len);
        break;
    }
    case TASN1_KIND_IMPLICIT:
        if (item->complete) {
            if (len > 0) {
                out[0] = ctxTag;
                // The original length octets are kept: 04 02 AA BB with ctxNum 1 becomes A1 02 AA
                // BB.
                putContents(out + 1, item->bytes ? item->bytes + 1 : nullptr, len - 1);
            }
        } else {
            pos += putHeader(out, ctxTag, len);
            putContents(out + pos, item->bytes, len);
        }
        break;
    }
    // The writes above total exactly size, so size is the count written.
    return size;
}

// Only for items whose bytes and record both come from heap allocation, such as
// tasn1_sequence_encodeItem's; reader items and the kid constants must not be passed here.
void tasn1_item_free(tasn1_item *item) {
    if (!item) return;
    free(item->bytes);
    free(item);
}

tasn1_sequence *tasn1_sequence_new(int isSet) {
    auto *seq = static_cast<tasn1_sequence *>(tcore_zalloc(sizeof(tasn1_sequence)));
    // The item array starts zeroed with 16 slots.
    seq->capacity = 16;
    seq->items = static_cast<tasn1_item **>(tcore_zcalloc(16, sizeof(tasn1_item *)));
    seq->isSet = isSet;
    return seq;
}

int tasn1_sequence_add(tasn1_sequence *seq, const tasn1_item *item) {
    if (!seq || !item) return TCORE_ERR_ARG;
    if (seq->count == seq->capacity) {
        auto **grown = static_cast<tasn1_item **>(
            tcore_zcalloc(static_cast<size_t>(seq->capacity) * 2, sizeof(tasn1_item *)));
        // Only the count used pointers are moved; the doubled array is zeroed beyond them.
        memcpy(grown, seq->items, static_cast<size_t>(seq->count) * sizeof(tasn1_item *));
        free(seq->items);
        seq->items = grown;
        seq->capacity *= 2;
    }
    auto *copy = static_cast<tasn1_item *>(tcore_zalloc(sizeof(tasn1_item)));
    *copy = *item;
    seq->items[seq->count++] = copy;
    // A size computed before this item was added would be too small for the
    // encoder's bounds check.
    seq->contentLength = 0;
    return 0;
}

int tasn1_sequence_size(tasn1_sequence *seq) {
    if (!seq) return TCORE_ERR_ARG;
    // Zero marks an uncomputed cache, so an empty sequence re-sums (nothing) on every call.
    if (seq->contentLength == 0) {
        int64_t sum = 0;
        for (int i = 0; i < seq->count; ++i) {
            int s = tasn1_item_size(seq->items[i]);
            if (s < 0) return s;
            sum += s;
            // Checked after each item so the int cast below cannot overflow.
            if (sum > INT_MAX) return TCORE_ERR_BUFFER_SMALL;
        }
        seq->contentLength = static_cast<int>(sum);
    }
    // Adds the SEQUENCE/SET tag and length octets around the summed contents.
    return tlvSize(seq->contentLength);
}

int tasn1_sequence_encode(tasn1_sequence *seq, unsigned char *out, int room) {
    if (!seq || !out) return TCORE_ERR_ARG;
    int size = tasn1_sequence_size(seq);
    if (size < 0) return size;
    if (room < size) return TCORE_ERR_ARG;
    // The whole room is zeroed, including any octets past the encoding.
    memset(out, 0, static_cast<size_t>(room));
    // contentLength was filled by tasn1_sequence_size just above, so the header matches the items
    // written below.
    int pos = putHeader(out, seq->isSet ? 0x31 : 0x30, seq->contentLength);
    for (int i = 0; i < seq->count; ++i) {
        // Each item gets the remaining space of the computed size, which its own size check then
        // confirms.
        int n = tasn1_item_encode(seq->items[i], out + pos, size - pos);
        if (n < 0) return n;
        pos += n;
    }
    return pos;
}

tasn1_item *tasn1_sequence_encodeItem(tasn1_sequence *seq) {
    int size = tasn1_sequence_size(seq);
    if (size <= 0) return nullptr;
    auto *buf = static_cast<unsigned char *>(tcore_zalloc(static_cast<size_t>(size)));
    int n = tasn1_sequence_encode(seq, buf, size);
    // Any item failure or size mismatch drops the buffer so no partial encoding is returned.
    if (n != size) {
        free(buf);
        return nullptr;
    }
    auto *item = static_cast<tasn1_item *>(tcore_zalloc(sizeof(tasn1_item)));
    item->bytes = buf;
    item->length = size;
    item->complete = 1;
    // The record is zero-filled, so kind is plain and ctxNum 0; the tag is 0x30 or 0x31.
    item->tag = buf[0];
    return item;
}

static void sequenceRelease(tasn1_sequence *seq, bool withBytes) {
    if (!seq) return;
    for (int i = 0; i < seq->count; ++i) {
        // Only safe when every item's bytes came from a heap allocation released by free.
        if (withBytes) free(seq->items[i]->bytes);
        free(seq->items[i]);
    }
    free(seq->items);
    free(seq);
}

void tasn1_sequence_free(tasn1_sequence *seq) { sequenceRelease(seq, false); }
void tasn1_sequence_freeAll(tasn1_sequence *seq) { sequenceRelease(seq, true); }

// ---- AlgorithmIdentifier constants ----

namespace {

// Each array is a complete SEQUENCE TLV whose second octet counts the octets after it, e.g. 0x09
// then nine octets in kAlgSha1; non-const only because tasn1_item::bytes is.
unsigned char kAlgMd5[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00};
unsigned char kAlgSha1[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
unsigned char kAlgSha256[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                              0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
unsigned char kAlgSha512[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                              0x03, 0x04, 0x02, 0x03, 0x05, 0x00};
unsigned char kAlgSha384[] = {0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                              0x03, 0x04, 0x02, 0x02, 0x05, 0x00};
unsigned char kAlgSm3[] = {0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00};
unsigned char kAlgRsa[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                           0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
unsigned char kAlgSm2Key[] = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                              0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
unsigned char kAlgSm2Sig[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x81, 0x1C, 0xCF, 0x55,
                              0x01, 0x82, 0x2D, 0x01, 0x05, 0x00};

// Fields in declaration order: bytes, length, complete = 1, plain kind, ctxNum 0, tag 0x30.
constexpr tasn1_item constItem(unsigned char *bytes, int n) { return {bytes, n, 1, TASN1_KIND_PLAIN, 0, 0x30}; }

const tasn1_item kItemMd5 = constItem(kAlgMd5, sizeof kAlgMd5);
const tasn1_item kItemSha1 = constItem(kAlgSha1, sizeof kAlgSha1);
const tasn1_item kItemSha256 = constItem(kAlgSha256, sizeof kAlgSha256);
const tasn1_item kItemSha512 = constItem(kAlgSha512, sizeof kAlgSha512);
const tasn1_item kItemSha384 = constItem(kAlgSha384, sizeof kAlgSha384);
const tasn1_item kItemSm3 = constItem(kAlgSm3, sizeof kAlgSm3);
const tasn1_item kItemRsa = constItem(kAlgRsa, sizeof kAlgRsa);
const tasn1_item kItemSm2Key = constItem(kAlgSm2Key, sizeof kAlgSm2Key);
const tasn1_item kItemSm2Sig = constItem(kAlgSm2Sig, sizeof kAlgSm2Sig);

}  // namespace

// Returns pointers to the shared constants above, never copies.
const tasn1_item *tasn1_item_getByKid(int kid) {
    switch (kid) {
    case 101: return &kItemMd5;
    case 102: return &kItemSha1;
    case 103: return &kItemSha256;
    case 104: return &kItemSha512;
    case 105: return &kItemSha384;
    case 110: return &kItemSm3;
    case 201: return &kItemRsa;
    case 210: return &kItemSm2Key;
    case 211: return &kItemSm2Sig;
    default: return nullptr;
    }
}
