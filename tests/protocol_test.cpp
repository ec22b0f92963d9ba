/*
 * Pins down the two formats spoken between bridge and service: JSON control messages and binary
 * data frames. Control messages are checked by round trip, by exact output, by the looser forms
 * the reader accepts, and by the text and position of its refusals. Data frames are checked
 * against fixed byte vectors, for decoding without a copy, and for input that is no frame. Both
 * readers give a result that must be tested before it is dereferenced, hence the ASSERT ahead of
 * each use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane/protocol/control_message.hpp"
#include "tolvane/protocol/data_frame.hpp"

namespace tolvane::protocol {
namespace {

// Holds one message for each of the ten variants, with values at the edges: the largest 32-bit
// stream id, ports 0 and 65535, the largest 64-bit count, an empty serial, and text with quotes, a
// backslash, a newline and non-ASCII characters. A new kind has to be added here by hand to be
// covered by the round trip.
std::vector<ControlMessage> one_of_each_kind() {
  return {
      Register{"k\"ey\\ \u00e9\u2026\n", {PrinterSpec{"S1", "Desk \u201cX1\u201d", "", "10.0.0.5", 8883, 322}}},
      Registered{{RelayPortMap{"S1", 40001, 40002}, RelayPortMap{"S2", 0, 65535}}},
      Error{"bad key"},
      Open{4294967295u, "10.0.0.5", 8883},
      OpenOk{7},
      OpenErr{7, "connect 10.0.0.5:8883: refused"},
      Close{0},
      Ping{},
      Pong{},
      Status{true, 18446744073709551615ull},
  };
}

TEST(ControlMessage, EveryKindReadsBackEqual) {
  for (const auto& message : one_of_each_kind()) {
    const std::string text = write_control_message(message);
    auto back = read_control_message(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, message) << text;
  }
}

TEST(ControlMessage, WriterIsCompactWithTypeFirstAndFieldsInOrder) {
  EXPECT_EQ(write_control_message(Ping{}), R"({"type":"ping"})");
  EXPECT_EQ(write_control_message(Open{3, "10.0.0.5", 322}), R"({"type":"open","stream_id":3,"lan_ip":"10.0.0.5","port":322})");
  EXPECT_EQ(write_control_message(Register{"a\"b", {PrinterSpec{"i", "n", "s", "1.2.3.4", 8883, 6000}}}),
            R"({"type":"register","token":"a\"b","printers":[{"id":"i","name":"n","serial":"s","lan_ip":"1.2.3.4","mqtt_port":8883,"camera_port":6000}]})");
  EXPECT_EQ(write_control_message(Error{"\u00e9\x01"}), "{\"type\":\"error\",\"message\":\"\u00e9\\u0001\"}");
}

TEST(ControlMessage, AcceptedForms) {
  struct Case {
    std::string text;
    ControlMessage expected;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping","extra":[1,{"a":null}],"n":-1.5})", Ping{}},
      {R"({"stream_id":9,"type":"close"})", Close{9}},
      {R"({"type":"open_ok","stream_id":4294967295})", OpenOk{4294967295u}},
      {R"({"type":"registered","printers":[]})", Registered{}},
      {R"({"type":"registered","printers":[{"relay_camera":2,"id":"a","relay_mqtt":1,"type":"x"}]})",
       Registered{{RelayPortMap{"a", 1, 2}}}},
      {" \t\r\n{\"type\":\"pong\"} \n\t", Pong{}},
      {R"(["open",5,"10.0.0.9",6000])", Open{5, "10.0.0.9", 6000}},
      {R"(["ping"])", Ping{}},
      {R"({"type":"status","online":false,"printer_count":18446744073709551615})", Status{false, 18446744073709551615ull}},
  };
  for (const auto& c : cases) {
    auto m = read_control_message(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(*m, c.expected) << c.text;
  }
}

TEST(ControlMessage, RefusalsNameTheCauseAndPlace) {
  struct Case {
    std::string text;
    std::string cause;  // a part of the failure text
  };
  // Brackets the nesting limit: 127 levels still parse and are refused only for their kind, 128
  // already fail in the parser.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Numbers are judged by how they are written as well as by value: 1e2 is refused as a fraction
  // although it equals 100, and -0 as negative. 4294967296 and 65536 are one past their field's
  // range, whereas 18446744073709551616 no longer fits 64 bits and is reported as a wrong type
  // instead. A repeated known field is an error, unlike an unknown one. For arrays, the length
  // counts the type, so ["ping",1] has length 2.
  const std::vector<Case> cases = {
      {R"({"type":"Ping"})", "unknown variant `Ping`, expected one of `register`, `registered`, `error`, `open`, "
                             "`open_ok`, `open_err`, `close`, `ping`, `pong`, `status`"},
      {R"({"type":"PING"})", "unknown variant `PING`"},
      {R"({"stream_id":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
      {R"({"type":7})", "invalid type: an integer"},
      {R"({"type":"open_ok"})", "missing field `stream_id`"},
      {R"({"type":"open","stream_id":1,"lan_ip":"a"})", "missing field `port`"},
      {R"({"type":"close","stream_id":1,"stream_id":2})", "duplicate field `stream_id`"},
      {R"({"type":"close","stream_id":4294967296})", "out of range"},
      {R"({"type":"close","stream_id":-1})", "negative"},
      {R"({"type":"close","stream_id":-0})", "negative"},
      {R"({"type":"close","stream_id":1.5})", "invalid type: a number with a fraction"},
      {R"({"type":"close","stream_id":1e2})", "invalid type: a number with a fraction"},
      {R"({"type":"close","stream_id":null})", "invalid type: null"},
      {R"({"type":"close","stream_id":"1"})", "invalid type: a string"},
      {R"({"type":"open","stream_id":1,"lan_ip":"a","port":65536})", "out of range"},
      {R"({"type":"status","online":1,"printer_count":1})", "expected a boolean"},
      {R"({"type":"status","online":true,"printer_count":18446744073709551616})", "invalid type"},
      {R"({"type":"registered","printers":[{"id":"a","relay_mqtt":1}]})", "missing field `relay_camera`"},
      {R"({"type":"registered","printers":[1]})", "expected an object"},
      {R"({"type":"registered","printers":{}})", "expected an array"},
      {R"(["open",5,"10.0.0.9"])", "invalid length 3, expected 4 elements"},
      {R"(["ping",1])", "invalid length 2"},
      {R"("ping")", "invalid type: a string"},
      {R"({"type":"ping"}{"type":"ping"})", "trailing characters"},
      {R"({"type":"ping"} x)", "trailing characters"},
      {R"({"type":"ping")", "at line 1"},
      {"", "at line 1"},
      {"{\"type\":\"error\",\"message\":\"\xff\"}", "at line 1"},
      {too_deep, "at line 1"},
      {deep, "invalid type: an array"},  // deep but allowed: refused only for being no message
  };
  // Only a part of the text is matched, so the cases fix the cause and leave the rest of the
  // wording open.
  for (const auto& c : cases) {
    auto m = read_control_message(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().find(c.cause), std::string::npos) << c.text << " gave: " << m.error();
  }
}

TEST(ControlMessage, FailureGivesLineAndColumnOfTheOffendingValue) {
  auto m = read_control_message("{\n  \"type\": \"close\",\n  \"stream_id\": 1.5\n}");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("at line 3, column"), std::string::npos) << m.error();

  auto syntax = read_control_message("{\"type\":\n  tru}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("at line 2, column"), std::string::npos) << syntax.error();
}

// A mebibyte of port maps with one fault at its end: the refusal names the fault's exact place, as it does in a
// short message (and costs about what reading a good one does).
TEST(ControlMessage, AMebibyteMessageWithAFaultAtItsEndNamesItsPlace) {
  std::string start = R"({"type":"registered","printers":[)";
  for (int i = 0; start.size() < (1u << 20); ++i)
    start += R"({"id":"S)" + std::to_string(i) + R"(","relay_mqtt":40001,"relay_camera":40002},)";
  // Columns count from 1 over the whole message: a marker at offset 0 of the tail is at
  // start.size() + 1. The first match in the tail counts, so a marker must not occur earlier in
  // it.
  auto column = [&](std::string_view tail, std::string_view at) {
    return std::to_string(start.size() + tail.find(at) + 1);
  };
  struct Case {
    std::string tail;
    std::string failure;
  };
  const std::string wrong_kind = R"({"id":"X","relay_mqtt":"1","relay_camera":2}]})";
  const std::string bad_literal = R"({"id":"X","relay_mqtt":1,"relay_camera":tru}]})";
  const std::string missing = R"({"id":"X","relay_mqtt":1}]})";
  // Each kind of fault has its own place. A value of the wrong type is reported at its last
  // character, here the closing quote of "1", offset 25 in the tail. A broken literal is reported
  // at the character that breaks it, the brace after tru. A missing field is reported at the
  // opening brace of its object, not where the object ends.
  const Case cases[] = {
      {wrong_kind, "invalid type: a string, expected an unsigned 16-bit integer at line 1, column " +
                       column(wrong_kind, R"(","relay_camera)")},
      {bad_literal, "syntax error at line 1, column " + column(bad_literal, "}]")},
      {missing, "missing field `relay_camera` at line 1, column " + column(missing, "{")},
  };
  for (const auto& c : cases) {
    auto m = read_control_message(start + c.tail);
    ASSERT_FALSE(m) << c.tail;
    EXPECT_EQ(m.error(), c.failure) << c.tail;
  }
}

// Taking int lets the vectors be written as plain literals; each value is cut to its low eight
// bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// A frame is the byte 1, the stream id in four bytes with the highest first, then the payload. Id
// 258 is 0x0102 and so ends in 01 02, which would reveal a swapped byte order. An empty payload is
// valid and gives a frame of just five bytes.
TEST(DataFrame, KnownVectors) {
  EXPECT_EQ(encode_data_frame(1, bytes({0xAA, 0xBB})), bytes({0x01, 0, 0, 0, 0x01, 0xAA, 0xBB}));
  EXPECT_EQ(encode_data_frame(258, {}), bytes({0x01, 0, 0, 0x01, 0x02}));
  EXPECT_EQ(encode_data_frame(4294967295u, {}), bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF}));

  for (std::uint32_t id : {0u, 258u, 4294967295u}) {
    // Kept in a variable because the decoded payload points into it; decoding a temporary would
    // leave that view dangling.
    auto frame = encode_data_frame(id, {});
    auto decoded = decode_data_frame(frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->stream_id, id);
    EXPECT_TRUE(decoded->payload.empty());
  }
}

TEST(DataFrame, LargePayloadIsAViewOfTheMessage) {
  std::vector<std::uint8_t> payload(100000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto frame = encode_data_frame(42, payload);
  ASSERT_EQ(frame.size(), 100005u);
  auto decoded = decode_data_frame(frame);
  ASSERT_TRUE(decoded);
  // The same address proves that nothing was copied: the payload starts right behind the five
  // header bytes and lives only as long as the frame.
  EXPECT_EQ(decoded->payload.data(), frame.data() + 5);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), decoded->payload.begin(), decoded->payload.end()));
}

// Covers empty input, four bytes, which is one short of a header, and first bytes 0 and 2 on
// otherwise complete frames. Each must give no frame rather than a partial one.
TEST(DataFrame, NotAFrame) {
  for (const auto& message : {bytes({}), bytes({0x01, 0, 0, 1}), bytes({0x00, 0, 0, 0, 1, 9}), bytes({0x02, 0, 0, 0, 1})})
    EXPECT_FALSE(decode_data_frame(message)) << message.size();
}

}  // namespace
}  // namespace tolvane::protocol
