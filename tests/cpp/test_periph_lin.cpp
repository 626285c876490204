// LIN commands, the LINMessage constructors and the text forms.
#include <iomanip>

#include "test_periph.hpp"

using namespace vorn;
using namespace vorn::test;

namespace {

// This binds the LIN instance, so each case gives only the index, the command and the payload.
const auto lin_req = requests_for(InstID::LIN);

// lin_read into a record that already holds a frame, so that a case shows
// whether the call replaced it.
Call lin_read_call(int id = 0x3C, int idx = 0) {
    // The lambda captures id and idx by value and builds a new record on every run, so each case
    // starts from the same frame: id 0x42, AUTO, data {7}. read_into yields the call's result and
    // the record's text joined by " -> ".
    return [id, idx](const Device& d) {
        LINMessage msg(0x42, Bytes{7}, LINChecksum::AUTO);
        return read_into(msg, [&] { return d.lin_read(msg, id, idx); });
    };
}

// This is the text of that starting record. It is expected after " -> " wherever the read must
// leave the record as it was.
const std::string untouched = "LINMessage(id=0x42,type=auto,data={0x7,})";

}  // namespace

// The commands are 0 mode, 1 rate, 2 filter, 3 mode query and 4 status. Rate 19200 = 0x4B00 goes
// as 00 4B 00 00. The mode answer must be exactly one byte and is passed through unchecked. The
// status answer must be exactly three bytes: an id byte, then a 16-bit word, and a nonzero byte at
// either end of that word makes success false.
TEST(Lin, SettersAndQueries) {
    // These two calls are reused by several cases that differ only in the answer.
    const Call mode = call([](const Device& d) { return d.lin_mode(0); });
    const Call status = call([](const Device& d) { return d.lin_status(0); });
    run_cases({
        {"mode", call([](const Device& d) { d.lin_set_mode(LINMode::RESPONDER, 1); }),
         lin_req(1, 0, {0x01}), {}, "ok"},
        {"rate", call([](const Device& d) { d.lin_set_rate(19200, 0); }),
         lin_req(0, 1, {0x00, 0x4B, 0x00, 0x00}), {}, "ok"},
        {"filter: id, type, then length",
         call([](const Device& d) { d.lin_set_filter(0x21, 4, LINChecksum::ENHANCED, 0); }),
         lin_req(0, 2, {0x21, 0x01, 0x04}), {}, "ok"},
        {"filter fields as their low bytes",
         call([](const Device& d) {
             // 0x1FF, 0x108 and 0x102 go as FF, 08 and 02, in the order id, type, length.
             d.lin_set_filter(0x1FF, 0x108, static_cast<LINChecksum>(0x102), 0);
         }),
         lin_req(0, 2, {0xFF, 0x02, 0x08}), {}, "ok"},
        {"setter acknowledged with data", call([](const Device& d) { d.lin_set_rate(0, 0); }),
         lin_req(0, 1, Bytes(4)), {0}, bad_len},
        {"mode query", call([](const Device& d) { return d.lin_mode(2); }), lin_req(2, 3, {}),
         {0x01}, "mode 1"},
        {"mode outside the enumeration passes through",
         mode, lin_req(0, 3, {}), {0xFE},
         "mode 254"},
        {"mode query, empty", mode,
         lin_req(0, 3, {}), {}, bad_len},
        {"mode query, 2 bytes", mode,
         lin_req(0, 3, {}), {0, 0}, bad_len},
        {"status, success", status,
         lin_req(0, 4, {}), {0x3C, 0, 0}, "LINStatus(id=0x3c,success=true)"},
        {"status word low byte set", status,
         lin_req(0, 4, {}), {0x3C, 1, 0}, "LINStatus(id=0x3c,success=false)"},
        {"status word high byte set", status,
         lin_req(0, 4, {}), {0x3C, 0, 1}, "LINStatus(id=0x3c,success=false)"},
        {"status id widens without sign", status,
         lin_req(0, 4, {}), {0xFF, 0, 0}, "LINStatus(id=0xff,success=true)"},
        {"status, 2 bytes", status,
         lin_req(0, 4, {}), {0, 0}, bad_len},
        {"status, 4 bytes", status,
         lin_req(0, 4, {}), {0, 0, 0, 0}, bad_len},
    });
}

// Command 5 sends the id, the checksum type, then the data with no length byte. CLASSIC, ENHANCED
// and AUTO go as 0, 1 and 2. Eight data bytes are the most accepted, and nine are too_long.
TEST(Lin, Write) {
    run_cases({
        {"no length byte",
         call([](const Device& d) {
             d.lin_write(LINMessage(0x10, {0x12, 0}, LINChecksum::ENHANCED), 3);
         }),
         lin_req(3, 5, {0x10, 0x01, 0x12, 0x00}), {}, "ok"},
        {"no data: id and type alone", call([](const Device& d) { d.lin_write(LINMessage(), 0); }),
         lin_req(0, 5, {0x00, 0x00}), {}, "ok"},
        {"8 bytes",
         call([](const Device& d) {
             d.lin_write(LINMessage(0x3D, ramp(8), LINChecksum::AUTO), 0);
         }),
         lin_req(0, 5, concat({0x3D, 0x02}, ramp(8))), {}, "ok"},
        {"9 bytes",
         call([](const Device& d) {
             d.lin_write(LINMessage(0x3D, ramp(9), LINChecksum::AUTO), 0);
         }),
         {}, {}, too_long},
        {"id and type as their low bytes",
         call([](const Device& d) {
             // Id -1 goes as FF and type 0x103 goes as 03.
             d.lin_write(LINMessage(-1, {}, static_cast<LINChecksum>(0x103)), 0);
         }),
         lin_req(0, 5, {0xFF, 0x03}), {}, "ok"},
        {"acknowledged with data", call([](const Device& d) { d.lin_write(LINMessage(), 0); }),
         lin_req(0, 5, {0, 0}), {0}, bad_len},
    });
}

// Command 6 sends the id byte, and an empty answer makes the result -1. Any other answer is a
// 16-bit little-endian result, then the id, the type and up to 8 data bytes. So 34 12 reads as
// 4660 and FF FF as 65535, without sign. Answers of 3 or 13 bytes fall outside 4 to 12 and give
// bad_len, with the record unchanged.
TEST(Lin, Read) {
    // Id 0x3C at index 0 matches the defaults of lin_read_call. The id 0x13C and index 65539 case
    // reduces to the same id at index 3.
    const Bytes read_req = lin_req(0, 6, {0x3C});
    run_cases({
        {"nothing waiting", lin_read_call(), read_req, {}, "-1 -> " + untouched},
        {"id and idx as their low bits", lin_read_call(0x13C, 65539), lin_req(3, 6, {0x3C}), {},
         "-1 -> " + untouched},
        {"frame without data", lin_read_call(), read_req, {0x34, 0x12, 0x3C, 0x01},
         "4660 -> LINMessage(id=0x3c,type=enhanced,data={})"},
        {"8 data bytes", lin_read_call(), read_req, concat({0xFF, 0xFF, 0x10, 0x00}, ramp(8, 1)),
         "65535 -> LINMessage(id=0x10,type=classic,data={0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8,})"},
        {"id widens without sign; type 3 passes through", lin_read_call(), read_req,
         {0, 0, 0xFF, 0x03, 0xAB}, "0 -> LINMessage(id=0xff,type=unknown,data={0xab,})"},
        {"3 bytes", lin_read_call(), read_req, {0, 0, 0x3C}, bad_len + " -> " + untouched},
        {"13 bytes", lin_read_call(), read_req, concat({0, 0, 0x3C, 0}, ramp(9)),
         bad_len + " -> " + untouched},
    });
}

TEST(Lin, ReadLeavesRecordAloneOnDeviceError) {
    ScriptedDevice d;
    // This scripts an empty answer carrying status 7, which surfaces as "bad response 7" instead
    // of the -1 of an empty success.
    d.iface->answer({}, 7);
    LINMessage msg(0x42, Bytes{7}, LINChecksum::AUTO);
    EXPECT_EQ(read_into(msg, [&] { return d.dev.lin_read(msg, 0, 0); }),
              "bad response 7 -> " + untouched);
}

// A default record is id 0 and CLASSIC, with no data.
TEST(LinMessage, Constructors) {
    const LINMessage none;
    EXPECT_EQ(none.id, 0);
    EXPECT_EQ(none.type, LINChecksum::CLASSIC);
    EXPECT_TRUE(none.data.empty());

    // Arguments in the order id, data, type.
    const LINMessage full(0x10, Bytes{0x12, 0}, LINChecksum::ENHANCED);
    EXPECT_EQ(full.id, 0x10);
    EXPECT_EQ(full.type, LINChecksum::ENHANCED);
    EXPECT_EQ(full.data, (Bytes{0x12, 0}));
}

// Ids print in lowercase hex with 0x, except 0, which prints bare. -1 prints as 0xffffffff, so the
// id is shown as 32-bit unsigned. Each data byte is followed by a comma, and any type outside the
// three known values, 3 and -1 alike, prints as unknown.
TEST(LinText, Forms) {
    EXPECT_EQ(show(LINStatus{0x3C, true}), "LINStatus(id=0x3c,success=true)");
    EXPECT_EQ(show(LINStatus{0, false}), "LINStatus(id=0,success=false)");
    EXPECT_EQ(show(LINMessage(0x10, {0x12, 0}, LINChecksum::ENHANCED)),
              "LINMessage(id=0x10,type=enhanced,data={0x12,0,})");
    EXPECT_EQ(show(LINMessage()), "LINMessage(id=0,type=classic,data={})");
    EXPECT_EQ(show(LINMessage(-1, {}, LINChecksum::AUTO)),
              "LINMessage(id=0xffffffff,type=auto,data={})");
    EXPECT_EQ(show(LINMessage(1, {}, static_cast<LINChecksum>(3))),
              "LINMessage(id=0x1,type=unknown,data={})");
    EXPECT_EQ(show(LINMessage(1, {}, static_cast<LINChecksum>(-1))),
              "LINMessage(id=0x1,type=unknown,data={})");
}

// The text forms neither take the caller's stream settings nor change them.
TEST(LinText, KeepsCallerStreamAsItIs) {
    std::ostringstream out;
    // Hex, showbase, uppercase, boolalpha and a '#' fill would each change the text if the forms
    // relied on the stream's settings.
    out << std::hex << std::showbase << std::uppercase << std::boolalpha << std::setfill('#');
    const auto flags = out.flags();
    // The trailing 255 prints as 0XFF, which shows the caller's settings still in force after both
    // forms.
    out << LINStatus{0xAB, true} << ' ' << LINMessage(0xCD, {0xEF}, LINChecksum::CLASSIC) << ' '
        << 255;
    EXPECT_EQ(out.str(),
              "LINStatus(id=0xab,success=true) LINMessage(id=0xcd,type=classic,data={0xef,}) 0XFF");
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.fill(), '#');

    std::ostringstream dec;
    // On a plain decimal stream the id still prints as 0x10, and the numbers on either side stay
    // decimal.
    dec << 16 << ' ' << LINStatus{16, false} << ' ' << 16;
    EXPECT_EQ(dec.str(), "16 LINStatus(id=0x10,success=false) 16");
}
