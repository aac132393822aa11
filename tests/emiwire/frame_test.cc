// UCP frames: exact bytes, the same frames read back whole and one byte at a
// time, and every kind of damage reported as what it is.
#include "bridges/emiwire/frame.h"

#include <gtest/gtest.h>

#include "bridges/emiwire/operations.h"

namespace kel::emi {
namespace {

// The body between STX and ETX is 32 characters (2+1+5+1+1+1+2+1+10+1+4+1+2), which is the number
// in its length field, checksum included.
const std::string kAlert =
    "\x02"
    "01/00032/O/31/0612345678/0539/FE\x03";
// A negative result for trn 7 with error code 07; its 22-character body counts itself in the
// length field in the same way.
const std::string kNack =
    "\x02"
    "07/00022/R/31/N/07//0F\x03";

TEST(FrameTest, EncodesTheExactBytes) {
  EXPECT_EQ(EncodeFrame(OperationFrame(1, kOtAlert, {"0612345678", "0539"})), kAlert);
  Frame alert = OperationFrame(7, kOtAlert, {});
  // NackFrame takes the trn and operation type of the frame it answers, so an empty alert with trn
  // 7 yields a result for 31 with trn 7.
  EXPECT_EQ(EncodeFrame(NackFrame(alert, 7)), kNack);
}

TEST(FrameTest, ReadsFramesWholeAndOneByteAtATime) {
  std::string stream = "noise" + kAlert + kNack;
  for (size_t chunk : {stream.size(), size_t{1}}) {
    FrameReader reader;
    std::vector<std::string> bodies;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      std::string_view piece = std::string_view(stream).substr(pos, chunk);
      // Feed may stop at the end of a frame without taking the rest of the piece, so the loop
      // feeds what is left until none remains; the body is copied as soon as kComplete comes.
      while (!piece.empty()) {
        size_t consumed = 0;
        FrameReader::Outcome outcome = reader.Feed(piece, &consumed);
        ASSERT_NE(outcome, FrameReader::Outcome::kError);
        if (outcome == FrameReader::Outcome::kComplete) bodies.push_back(reader.body());
        piece.remove_prefix(consumed);
      }
    }
    // Only the five bytes of "noise" before the first STX count as skipped, whether the stream
    // came whole or one byte at a time.
    EXPECT_EQ(reader.TakeSkipped(), 5u);
    ASSERT_EQ(bodies.size(), 2u);
    Frame f;
    std::string detail;
    ASSERT_EQ(ParseFrame(bodies[0], &f, &detail), ParseError::kNone) << detail;
    EXPECT_EQ(f.trn, 1);
    EXPECT_EQ(f.kind, FrameKind::kOperation);
    EXPECT_EQ(f.ot, kOtAlert);
    EXPECT_EQ(f.fields, (std::vector<std::string>{"0612345678", "0539"}));
    ASSERT_EQ(ParseFrame(bodies[1], &f, &detail), ParseError::kNone) << detail;
    EXPECT_EQ(ReadResult(f).error_code, 7);
  }
}

// Each case damages one part of kAlert's body. The "no checksum" body is 14 characters, matching
// its length field, so only the missing checksum makes it a syntax error.
TEST(FrameTest, DamageIsReportedAsWhatItIs) {
  struct Case {
    const char* label;
    std::string body;
    ParseError error;
  } cases[] = {
      {"checksum", "01/00032/O/31/0612345678/0539/FF", ParseError::kChecksum},
      {"length", "01/00099/O/31/0612345678/0539/FE", ParseError::kLength},
      {"header", "1/00032/O/31/0612345678/0539/FE", ParseError::kSyntax},
      {"kind", "01/00032/X/31/0612345678/0539/FE", ParseError::kSyntax},
      {"control character", "01/00032/O/31/06123\n5678/0539/FE", ParseError::kSyntax},
      {"no checksum", "01/00014/O/31/", ParseError::kSyntax},
      {"empty", "", ParseError::kSyntax},
  };
  for (const Case& c : cases) {
    Frame f;
    std::string detail;
    EXPECT_EQ(ParseFrame(c.body, &f, &detail), c.error) << c.label;
    EXPECT_FALSE(detail.empty()) << c.label;
  }
  // A bad checksum still names the operation, so it can be refused.
  Frame f;
  std::string detail;
  ASSERT_EQ(ParseFrame(cases[0].body, &f, &detail), ParseError::kChecksum);
  EXPECT_EQ(f.trn, 1);
  EXPECT_EQ(f.ot, kOtAlert);
}

TEST(FrameTest, ShapeOfEachTypeIsChecked) {
  std::string detail;
  // An alert needs two fields, and one field fails. A delivery passes with 33 fields and fails
  // with 32.
  EXPECT_TRUE(CheckShape(OperationFrame(0, kOtAlert, {"1", "0539"}), &detail));
  EXPECT_FALSE(CheckShape(OperationFrame(0, kOtAlert, {"1"}), &detail));
  EXPECT_FALSE(CheckShape(OperationFrame(0, kOtDeliver, std::vector<std::string>(32)), &detail));
  EXPECT_TRUE(CheckShape(OperationFrame(0, kOtDeliver, std::vector<std::string>(33)), &detail));
  Frame result = AckFrame(OperationFrame(0, kOtSubmit, {}), "sm");
  EXPECT_TRUE(CheckShape(result, &detail));
  // An acknowledgement field of X must fail the shape check of a result.
  result.fields[0] = "X";
  EXPECT_FALSE(CheckShape(result, &detail));
  // The password of a login never reaches a log line.
  EXPECT_EQ(DescribeFrame(LoginFrame(0, "user", "secret")).find("736563726574"), std::string::npos);
}

// One stream opens a frame kMaxFrame + 10 bytes long; the other cuts a frame off at the next STX.
// Each must cost exactly one error and still yield kAlert afterwards, and every Feed must consume
// something or the loop would never end.
TEST(FrameReaderTest, OverlongAndCutFramesAreDroppedAndReadingGoesOn) {
  for (std::string bad :
       {"\x02" + std::string(kMaxFrame + 10, 'A') + "\x03", std::string("\x02"
                                                                        "01/000")}) {
    FrameReader reader;
    std::string stream = bad + kAlert;
    int errors = 0, frames = 0;
    std::string_view rest = stream;
    while (!rest.empty()) {
      size_t consumed = 0;
      FrameReader::Outcome outcome = reader.Feed(rest, &consumed);
      ASSERT_GT(consumed, 0u);
      errors += outcome == FrameReader::Outcome::kError;
      frames += outcome == FrameReader::Outcome::kComplete;
      rest.remove_prefix(consumed);
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(frames, 1);
    // body() is the frame without its STX and ETX, hence the substring from 1 of length size - 2.
    EXPECT_EQ(reader.body(), kAlert.substr(1, kAlert.size() - 2));
  }
}

}  // namespace
}  // namespace kel::emi
