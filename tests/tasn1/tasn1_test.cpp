/*
 * Unit tests for the tasn1 DER primitives: length octets, reading the children of a constructed
 * element by index or in one pass, building SEQUENCE and SET encodings from items, encoding single
 * items in their plain, explicit and implicit kinds, and the algorithm identifier items looked up
 * by kid. Readers are given exact buffers and lying lengths to show that every result stays inside
 * room. Writers are checked against expected hex strings produced with hex.
 */
#include "tasn1.h"
#include "tcore_errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Uppercase hex pairs separated by single spaces; for example {0x30, 0x00} gives "30 00". Every
// expected string below uses this form.
std::string hex(const unsigned char *p, int n) {
    static const char k[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += k[p[i] >> 4];
        s += k[p[i] & 15];
    }
    return s;
}
std::string hex(const Bytes &b) { return hex(b.data(), static_cast<int>(b.size())); }

TEST(Tasn1Len, EncodeTable) {
    struct Case {
        int n;
        const char *octets;
    } cases[] = {{0, "00"}, {127, "7F"}, {128, "81 80"}, {255, "81 FF"}, {256, "82 01 00"},
                 {65535, "82 FF FF"}, {1 << 24, "84 01 00 00 00"}, {INT_MAX, "84 7F FF FF FF"}};
    for (const auto &c : cases) {
        unsigned char out[8] = {};
        // A null buffer with zero room asks only for the size; the real call must write exactly
        // that many octets. For example, 256 needs two value octets, so it encodes as 82 01 00,
        // three octets in all.
        int need = tasn1_len_encode(nullptr, 0, c.n);
        int n = tasn1_len_encode(out, sizeof out, c.n);
        EXPECT_EQ(n, need) << c.n;
        EXPECT_EQ(hex(out, n), c.octets) << c.n;
    }
    unsigned char small[2];
    // Two octets of room are too few for the three that 256 needs. Zero room falls back to the
    // size query even with a non-null buffer. A negative length is refused.
    EXPECT_EQ(tasn1_len_encode(small, 2, 256), TCORE_ERR_BUFFER_SMALL);
    EXPECT_EQ(tasn1_len_encode(small, 0, 256), 3);  // no room: size only
    EXPECT_EQ(tasn1_len_encode(small, 2, -1), TCORE_ERR_ARG);
}

TEST(Tasn1Len, DecodeTable) {
    // room is the byte count passed in. result is the number of octets consumed, or an error code.
    // n is the decoded length and is checked only when result is positive.
    struct Case {
        Bytes in;
        int room;
        int result;
        int n;
    } cases[] = {
        {{0x05}, 1, 1, 5},
        {{0x7F}, 1, 1, 127},
        {{0x80}, 1, 1, 0},                          // indefinite form reads as 0
        {{0x81, 0x80}, 2, 2, 128},
        {{0x82, 0x01, 0x00}, 3, 3, 256},
        {{0x84, 0x01, 0x00, 0x00, 0x00}, 5, 5, 1 << 24},
        {{0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, 6, TASN1_ERR_LENGTH, -1},  // five length octets
        {{0xFF, 0, 0, 0}, 4, TASN1_ERR_LENGTH, -1},
        {{0x84, 0x80, 0x00, 0x00, 0x00}, 5, TASN1_ERR_LENGTH, -1},        // above INT_MAX
        {{0x82, 0x01}, 2, TCORE_ERR_BUFFER_SMALL, -1},                   // octets missing
        {{0x81}, 1, TCORE_ERR_BUFFER_SMALL, -1},
        {{0x05}, 0, TCORE_ERR_ARG, -1},
    };
    for (const auto &c : cases) {
        int n = -1;
        // Worked case: for 81 80, the first octet announces one following octet, so the value is
        // 128 and 2 octets are consumed. The call fails on more than four following octets, on a
        // value above INT_MAX, on octets missing from room, and on zero room.
        EXPECT_EQ(tasn1_len_decode(c.in.data(), c.room, &n), c.result) << hex(c.in);
        if (c.result > 0) {
            EXPECT_EQ(n, c.n) << hex(c.in);
        }
    }
    int n;
    EXPECT_EQ(tasn1_len_decode(nullptr, 1, &n), TCORE_ERR_ARG);
    unsigned char one = 1;
    EXPECT_EQ(tasn1_len_decode(&one, 1, nullptr), TCORE_ERR_ARG);
}

TEST(Tasn1Read, ChildrenByIndex) {
    const Bytes seq = {0x30, 0x06, 0x02, 0x01, 0x05, 0x04, 0x01, 0x41};
    const int room = static_cast<int>(seq.size());
    tasn1_item it{};
    // Child 0 (02 01 05) takes 3 bytes after the 2-byte header, so child 1 starts at offset 5.
    ASSERT_EQ(tasn1_sequence_decode_getTLV(seq.data(), room, 1, &it), 0);
    EXPECT_EQ(hex(it.bytes, it.length), "04 01 41");
    EXPECT_EQ(it.complete, 1);
    EXPECT_EQ(it.tag, 0x04);
    EXPECT_EQ(it.bytes, seq.data() + 5);  // points into the caller's bytes

    // getValue returns only the contents of the same child, so complete is 0 while tag still holds
    // the child's tag.
    ASSERT_EQ(tasn1_sequence_decode_getValue(seq.data(), room, 1, &it), 0);
    EXPECT_EQ(hex(it.bytes, it.length), "41");
    EXPECT_EQ(it.complete, 0);
    EXPECT_EQ(it.tag, 0x04);

    ASSERT_EQ(tasn1_sequence_decode_getValue(seq.data(), room, 0, &it), 0);
    EXPECT_EQ(hex(it.bytes, it.length), "05");
    // Index 2 lies past the last of the two children.
    EXPECT_EQ(tasn1_sequence_decode_getTLV(seq.data(), room, 2, &it), TCORE_ERR_OFFSET);
    EXPECT_EQ(tasn1_sequence_decode_getSize(seq.data(), room), 2);

    // decode_tlv reads a single TLV and yields its contents. Empty contents give a null bytes
    // pointer with length 0.
    ASSERT_EQ(tasn1_decode_tlv(seq.data() + 5, 3, &it), 0);
    EXPECT_EQ(hex(it.bytes, it.length), "41");
    EXPECT_EQ(it.tag, 0x04);
    const Bytes empty = {0x05, 0x00};
    ASSERT_EQ(tasn1_decode_tlv(empty.data(), 2, &it), 0);
    EXPECT_EQ(it.bytes, nullptr);
    EXPECT_EQ(it.length, 0);
}

TEST(Tasn1Read, TagsAndArguments) {
    const Bytes prim = {0x04, 0x03, 0x30, 0x01, 0x00};
    tasn1_item it{};
    // An OCTET STRING is primitive, so its contents are not walked even though they look like a
    // TLV.
    EXPECT_EQ(tasn1_sequence_decode_getTLV(prim.data(), 5, 0, &it), TASN1_ERR_NOT_CONSTRUCTED);
    // SET, context and private-class tags are walked like SEQUENCE.
    for (unsigned char tag : {0x31, 0xA0, 0xA3, 0xE1}) {
        const Bytes b = {tag, 0x03, 0x02, 0x01, 0x07};
        ASSERT_EQ(tasn1_sequence_decode_getValue(b.data(), 5, 0, &it), 0) << int(tag);
        EXPECT_EQ(it.bytes[0], 0x07);
    }
    const Bytes seq = {0x30, 0x03, 0x02, 0x01, 0x07};
    // A null buffer, a null output, zero room and a negative index are each refused.
    EXPECT_EQ(tasn1_sequence_decode_getTLV(nullptr, 5, 0, &it), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_sequence_decode_getTLV(seq.data(), 5, 0, nullptr), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_sequence_decode_getTLV(seq.data(), 0, 0, &it), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_sequence_decode_getTLV(seq.data(), 5, -1, &it), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_sequence_decode_getSize(nullptr, 5), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_decode_tlv(nullptr, 5, &it), TCORE_ERR_ARG);
    // Empty SEQUENCE: no children.
    const Bytes none = {0x30, 0x00};
    // An empty SEQUENCE counts zero children, so index 0 is already out of range.
    EXPECT_EQ(tasn1_sequence_decode_getSize(none.data(), 2), 0);
    EXPECT_EQ(tasn1_sequence_decode_getTLV(none.data(), 2, 0, &it), TCORE_ERR_OFFSET);
}

// Inputs whose length octets lie: every read must stay inside room and
// report an error. Each buffer is copied to an exactly sized heap block so
// the sanitizer build catches any read past it.
TEST(Tasn1Read, LyingLengthsStayInsideTheBuffer) {
    // Each case gives the expected results of getSize, of getTLV for child 0, and of decode_tlv on
    // the whole buffer.
    struct Case {
        const char *what;
        Bytes in;
        int getSize;
        int getTLV0;
        int decodeTlv;
    } cases[] = {
        {"outer claims more than there is", {0x30, 0x10, 0x02, 0x01, 0x05}, TASN1_ERR_LENGTH, 0, TCORE_ERR_BUFFER_SMALL},
        {"child runs past its parent", {0x30, 0x03, 0x04, 0x7F, 0x41}, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH, 0},
        {"child long-form length past the end", {0x30, 0x03, 0x04, 0x84, 0x7F}, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH, 0},
        {"five-octet outer length", {0x30, 0x85, 0, 0, 0, 0, 1, 0x05}, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH},
        {"five-octet child length", {0x30, 0x07, 0x04, 0x85, 0, 0, 0, 0, 1}, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH, 0},
        {"tag only", {0x30}, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH},
        {"truncated child header", {0x30, 0x01, 0x04}, TASN1_ERR_LENGTH, TASN1_ERR_LENGTH, 0},
        {"huge outer length", {0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x05, 0x00}, TASN1_ERR_LENGTH, 0, TCORE_ERR_BUFFER_SMALL},
        {"indefinite outer, definite child", {0x30, 0x80, 0x05, 0x00}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const int room = static_cast<int>(c.in.size());
        // The heap block is exactly room bytes with no slack, so a read even one byte past the end
        // is out of bounds.
        auto *buf = new unsigned char[room];
        memcpy(buf, c.in.data(), room);
        tasn1_item it{};
        EXPECT_EQ(tasn1_sequence_decode_getSize(buf, room), c.getSize) << c.what;
        // As the table shows, child 0 can still be read when only the outer length overruns,
        // because that child fits in room. getSize walks to the claimed end and fails.
        EXPECT_EQ(tasn1_sequence_decode_getTLV(buf, room, 0, &it), c.getTLV0) << c.what;
        EXPECT_EQ(tasn1_decode_tlv(buf, room, &it), c.decodeTlv) << c.what;
        // Indexes 0 to 3 cover more children than any case holds. Every child returned must lie
        // within buf and buf + room.
        for (int i = 0; i < 4; ++i) {
            if (tasn1_sequence_decode_getTLV(buf, room, i, &it) == 0) {
                EXPECT_GE(it.bytes, buf) << c.what;
                EXPECT_LE(it.bytes + it.length, buf + room) << c.what;
            }
        }
        delete[] buf;
    }
}

// Wraps bytes that already form a full TLV as a complete plain item. The item borrows the vector's
// storage, so the vector must outlive it.
tasn1_item plainComplete(const Bytes &b) {
    tasn1_item it{};
    it.bytes = const_cast<unsigned char *>(b.data());
    it.length = static_cast<int>(b.size());
    it.complete = 1;
    return it;
}

Bytes encode(tasn1_sequence *seq) {
    int n = tasn1_sequence_size(seq);
    // The sequence is sized first and then encoded into a buffer of exactly that size; the encoder
    // must return the same count. A negative size gives an empty buffer.
    Bytes out(n > 0 ? n : 0);
    EXPECT_EQ(tasn1_sequence_encode(seq, out.data(), n), n);
    return out;
}

// The one-pass walk hands out exactly what getTLV gives by index, and
// stops on the first child that does not fit, as the index reads do.
TEST(Tasn1Read, ChildWalkMatchesTheIndexReads) {
    const Bytes inputs[] = {
        {0x30, 0x00},                                                  // no children
        {0x30, 0x08, 0x02, 0x01, 0x05, 0x04, 0x00, 0x31, 0x05, 0x00},  // integer, empty string, a SET cut short
        {0xA0, 0x06, 0x30, 0x00, 0x06, 0x02, 0x2A, 0x03},              // [0] of an empty SEQUENCE and an OID
        {0x31, 0x81, 0x04, 0x05, 0x00, 0x05, 0x00},                    // long-form outer length
    };
    for (const Bytes &in : inputs) {
        const int room = static_cast<int>(in.size());
        // The walk keeps its own position. begin checks the outer header once, and next returns a
        // positive code for each child, 0 at the end, and a negative code on a child that does not
        // fit.
        tasn1_children walk;
        ASSERT_EQ(tasn1_children_begin(in.data(), room, &walk), 0) << hex(in);
        tasn1_item got, want;
        int i = 0;
        for (int rc; (rc = tasn1_children_next(&walk, &got)) != 0; ++i) {
            int byIndex = tasn1_sequence_decode_getTLV(in.data(), room, i, &want);
            if (rc < 0) {
                EXPECT_EQ(rc, TASN1_ERR_LENGTH) << hex(in);
                EXPECT_EQ(byIndex, TASN1_ERR_LENGTH) << hex(in);
                EXPECT_EQ(tasn1_children_next(&walk, &got), TASN1_ERR_LENGTH) << "a failed walk stays failed";
                break;
            }
            ASSERT_EQ(byIndex, 0) << hex(in) << " child " << i;
            EXPECT_EQ(got.bytes, want.bytes);
            EXPECT_EQ(got.length, want.length);
            EXPECT_EQ(got.tag, want.tag);
            EXPECT_EQ(got.complete, 1);
        }
        // getSize fails where the walk stopped early, so the child count is compared only when
        // getSize succeeds.
        int size = tasn1_sequence_decode_getSize(in.data(), room);
        if (size >= 0) {
            EXPECT_EQ(i, size) << hex(in);
        }
    }

    tasn1_children walk;
    tasn1_item it;
    const Bytes prim = {0x04, 0x01, 0x00};
    // begin refuses a primitive tag, a null buffer, zero room and a five-octet length, just as the
    // index reads do.
    EXPECT_EQ(tasn1_children_begin(prim.data(), 3, &walk), TASN1_ERR_NOT_CONSTRUCTED);
    EXPECT_EQ(tasn1_children_begin(nullptr, 3, &walk), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_children_begin(prim.data(), 0, &walk), TCORE_ERR_ARG);
    const Bytes badLength = {0x30, 0x85, 0x01};
    EXPECT_EQ(tasn1_children_begin(badLength.data(), 3, &walk), TASN1_ERR_LENGTH);
    EXPECT_EQ(tasn1_children_next(nullptr, &it), TCORE_ERR_ARG);
}

TEST(Tasn1Write, SequenceAndSet) {
    const Bytes one = {0x02, 0x01, 0x01};
    const Bytes ab = {'A', 'B'};
    for (int set : {0, 1}) {
        // With set 0 the output starts with tag 30 (SEQUENCE), with set 1 it starts with 31 (SET);
        // the rest is identical.
        tasn1_sequence *seq = tasn1_sequence_new(set);
        // i1 is a complete TLV and is copied unchanged. i2 holds contents only, with tag 0x04, so
        // the encoder writes 04 02 before the bytes A and B.
        tasn1_item i1 = plainComplete(one);
        tasn1_item i2{};
        i2.bytes = const_cast<unsigned char *>(ab.data());
        i2.length = 2;
        i2.tag = 0x04;
        ASSERT_EQ(tasn1_sequence_add(seq, &i1), 0);
        ASSERT_EQ(tasn1_sequence_add(seq, &i2), 0);
        // The size 9 is 3 bytes for i1, plus 4 for 04 02 41 42, plus the 2-byte header.
        EXPECT_EQ(tasn1_sequence_size(seq), 9);
        EXPECT_EQ(hex(encode(seq)), set ? "31 07 02 01 01 04 02 41 42" : "30 07 02 01 01 04 02 41 42");
        // encodeItem returns a newly allocated complete item, which is released with
        // tasn1_item_free.
        tasn1_item *item = tasn1_sequence_encodeItem(seq);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->complete, 1);
        EXPECT_EQ(hex(item->bytes, item->length), set ? "31 07 02 01 01 04 02 41 42" : "30 07 02 01 01 04 02 41 42");
        tasn1_item_free(item);
        unsigned char small[8];
        // Eight bytes are one short of 9. This call reports TCORE_ERR_ARG, whereas
        // tasn1_item_encode reports TCORE_ERR_BUFFER_SMALL.
        EXPECT_EQ(tasn1_sequence_encode(seq, small, 8), TCORE_ERR_ARG);
        tasn1_sequence_free(seq);
    }
}

TEST(Tasn1Write, ItemKinds) {
    const Bytes empty30 = {0x30, 0x00};
    const Bytes set3 = {0x31, 0x03, 0x02, 0x01, 0x01};
    const Bytes ab = {'A', 'B'};
    // The aggregate fields are, in order: bytes, length, complete, kind, context number, tag. Kind
    // 1 wraps the whole TLV inside [n]; kind 2 puts [n] in place of the tag. For example, implicit
    // [2] of contents A B gives A2 02 41 42.
    struct Case {
        const char *what;
        tasn1_item item;
        const char *out;
    } cases[] = {
        {"explicit [0] complete", {const_cast<unsigned char *>(empty30.data()), 2, 1, 1, 0, 0}, "A0 02 30 00"},
        {"implicit [0] complete", {const_cast<unsigned char *>(set3.data()), 5, 1, 2, 0, 0}, "A0 03 02 01 01"},
        {"explicit [1] contents", {const_cast<unsigned char *>(ab.data()), 2, 0, 1, 1, 0x04}, "A1 04 04 02 41 42"},
        {"implicit [2] contents", {const_cast<unsigned char *>(ab.data()), 2, 0, 2, 2, 0x04}, "A2 02 41 42"},
        {"empty plain octet string", {nullptr, 0, 0, 0, 0, 0x04}, "04 00"},
        {"empty explicit octet string", {nullptr, 0, 0, 1, 0, 0x04}, "A0 02 04 00"},
    };
    for (const auto &c : cases) {
        int n = tasn1_item_size(&c.item);
        Bytes out(n);
        EXPECT_EQ(tasn1_item_encode(&c.item, out.data(), n), n) << c.what;
        EXPECT_EQ(hex(out), c.out) << c.what;
        // Every encoding is also tried with one byte too little room, which must be refused.
        if (n > 1) {
            EXPECT_EQ(tasn1_item_encode(&c.item, out.data(), n - 1), TCORE_ERR_BUFFER_SMALL) << c.what;
        }
    }
    tasn1_item bad{};
    // Kind 3 is not a kind the encoder knows, so both size and encode report TCORE_ERR_OFFSET.
    // tasn1_item_init then resets the item, kind included, to 0.
    bad.kind = 3;
    unsigned char out[4];
    EXPECT_EQ(tasn1_item_size(&bad), TCORE_ERR_OFFSET);
    EXPECT_EQ(tasn1_item_encode(&bad, out, 4), TCORE_ERR_OFFSET);
    EXPECT_EQ(tasn1_item_encode(nullptr, out, 4), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_item_init(nullptr), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_item_init(&bad), 0);
    EXPECT_EQ(bad.kind, 0);
}

// A long content uses the long length form, and the sequence grows past its
// first 16 slots; a size query between adds does not freeze a stale size.
TEST(Tasn1Write, GrowsAndRecomputesSize) {
    const Bytes one = {0x02, 0x01, 0x01};
    tasn1_sequence *seq = tasn1_sequence_new(0);
    tasn1_item it = plainComplete(one);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(tasn1_sequence_add(seq, &it), 0);
        // Each item adds 3 bytes, the header takes 2, and one more length octet is needed once the
        // content reaches 128. At 50 items that is 150 bytes of content, header 30 81 96, and 153
        // in all.
        EXPECT_EQ(tasn1_sequence_size(seq), 2 + (i + 1) * 3 + ((i + 1) * 3 >= 128 ? 1 : 0));
    }
    Bytes out = encode(seq);
    ASSERT_EQ(out.size(), 153u);
    EXPECT_EQ(hex(out.data(), 3), "30 81 96");
    tasn1_item child{};
    // Decoding the result back finds all 50 children, and the last one is intact.
    EXPECT_EQ(tasn1_sequence_decode_getSize(out.data(), 153), 50);
    ASSERT_EQ(tasn1_sequence_decode_getTLV(out.data(), 153, 49, &child), 0);
    EXPECT_EQ(hex(child.bytes, child.length), "02 01 01");
    tasn1_sequence_free(seq);

    // freeAll also releases the items' octets.
    tasn1_sequence *owning = tasn1_sequence_new(0);
    tasn1_item own{};
    // own.bytes comes from malloc because freeAll releases it; the test does not free it
    // separately.
    own.bytes = static_cast<unsigned char *>(malloc(3));
    memcpy(own.bytes, one.data(), 3);
    own.length = 3;
    own.complete = 1;
    tasn1_sequence_add(owning, &own);
    tasn1_sequence_freeAll(owning);
    EXPECT_EQ(tasn1_sequence_add(nullptr, &it), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_sequence_size(nullptr), TCORE_ERR_ARG);
    EXPECT_EQ(tasn1_sequence_encodeItem(nullptr), nullptr);
}

TEST(Tasn1AlgIds, ItemsByKid) {
    struct Case {
        int kid;
        const char *der;
    } cases[] = {
        {101, "30 0C 06 08 2A 86 48 86 F7 0D 02 05 05 00"},
        {102, "30 09 06 05 2B 0E 03 02 1A 05 00"},
        {103, "30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"},
        {104, "30 0D 06 09 60 86 48 01 65 03 04 02 03 05 00"},
        {105, "30 0D 06 09 60 86 48 01 65 03 04 02 02 05 00"},
        {110, "30 0C 06 08 2A 81 1C CF 55 01 83 11 05 00"},
        {201, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"},
        {210, "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D"},
        {211, "30 0D 06 09 2A 81 1C CF 55 01 82 2D 01 05 00"},
    };
    for (const auto &c : cases) {
        // Each item comes back through a const pointer, and the test never frees it.
        const tasn1_item *it = tasn1_item_getByKid(c.kid);
        ASSERT_NE(it, nullptr) << c.kid;
        EXPECT_EQ(it->complete, 1);
        EXPECT_EQ(it->kind, TASN1_KIND_PLAIN);
        EXPECT_EQ(hex(it->bytes, it->length), c.der) << c.kid;
        // Each is a well-formed TLV of its own.
        EXPECT_EQ(tasn1_sequence_decode_getSize(it->bytes, it->length), 2) << c.kid;
    }
    // Numbers that are not in the table, including ones close to valid kids, give nullptr.
    for (int kid : {0, 108, 111, 202, 610, 999}) EXPECT_EQ(tasn1_item_getByKid(kid), nullptr) << kid;
}

}  // namespace
