/*
 * Checks the byte layout of IPC frames and the text form of a start payload.
 */
#include <gtest/gtest.h>

#include "ipc/frame.h"

using namespace qt::ipc;

// A request is a 4-byte little-endian command, then a 4-byte length, then the raw payload; a reply
// has only the length and the text.
TEST(Frame, RequestAndReplyAreLittleEndianWithoutPadding) {
    EXPECT_EQ(EncodeRequest(4, ""), std::string("\x04\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(EncodeRequest(0x01020304, "ab"), std::string("\x04\x03\x02\x01\x02\0\0\0ab", 10));
    EXPECT_EQ(EncodeReply("OK"), std::string("\x02\0\0\0OK", 6));
    std::string binary("a\0b", 3);
    EXPECT_EQ(EncodeRequest(2, binary).substr(8), binary);
}

TEST(Frame, StartPayloadCarriesModeAndSeparator) {
    EXPECT_EQ(MakeStartPayload(true, "{}"), "1\n{}");
    EXPECT_EQ(MakeStartPayload(false, "{}"), "0\n{}");
}
