// The cause of a failed read or write, decided from what the real driver
// logs for each kind of trouble on the fake line, and from message
// sequences the library has never seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cause.h"
#include "draxo/value_slot.h"
#include "transaction_fixture.h"

namespace draxo::test {
namespace {

using host::Cause;

// diagnosis copies the class and text of every logged message into host::Message, leaving the
// third member empty, and passes them to host::diagnose with the call's result and whether the
// port is open.
class CauseTest : public TransactionTest {
  protected:
    host::Diagnosis diagnosis(std::int32_t result, bool portOpen = true) const {
        std::vector<host::Message> messages;
        for (const Message& m : log_.messages()) {
            messages.push_back({m.cls, m.text, {}});
        }
        return host::diagnose(messages, result, portOpen);
    }
};

struct ReadCase {
    const char* what;
    // Missing entries are silence too, so {bad} means a BCC error on the first attempt and nothing
    // after it.
    std::vector<std::string> replies; // per attempt; "" is silence
    Cause cause;
};

TEST_F(CauseTest, ReadsNameTheirLastAttemptsTrouble) {
    // bad is the reply used as the BCC error in the cases below.
    const std::string bad = Frame("M10025.0", 0x00);
    // Only the last attempt decides the cause: a BCC error followed by silence is NoAnswer, while
    // silence followed by a BCC error is BccError. A frame that breaks off counts as no answer.
    const ReadCase cases[] = {
        {"silence", {}, Cause::NoAnswer},
        {"a BCC error, then silence", {bad}, Cause::NoAnswer},
        {"silence, then a BCC error", {"", "", "", bad}, Cause::BccError},
        {"BCC errors", {bad, bad, bad, bad}, Cause::BccError},
        {"lone NAKs", {"\x15", "\x15", "\x15", "\x15"}, Cause::Nak},
        {"junk without STX", {"xyz", "xyz", "xyz", "xyz"}, Cause::IllegalFirst},
        {"another request's reply",
         {Frame("S10150.0"), Frame("S10150.0"), Frame("S10150.0"), Frame("S10150.0")},
         Cause::OtherEcho},
        {"a value no number",
         {Frame("M1abc"), Frame("M1abc"), Frame("M1abc"), Frame("M1abc")},
         Cause::BadValue},
        {"a frame that breaks off", {"\x02M10", "\x02M10", "\x02M10", "\x02M10"}, Cause::NoAnswer},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        GateIoRequest q = gate("01M1");
        // Messages logged while setting up the gate are cleared so that the diagnosis sees only
        // the read's own messages.
        log_.clear();
        answer(c.replies);
        const std::int32_t result = read(q);
        // A zero result means success, which diagnose reports as Cause::None, so each case must
        // fail.
        ASSERT_NE(result, 0);
        const host::Diagnosis d = diagnosis(result);
        EXPECT_EQ(d.cause, c.cause) << d.detail;
        // The detail must not keep the "DRAXO> " prefix carried by the log texts.
        EXPECT_EQ(d.detail.find("DRAXO> "), std::string::npos);
    }
}

TEST_F(CauseTest, ASendThatFailsAndAReadWithoutAPort) {
    GateIoRequest q = gate("01M1");
    log_.clear();
    // Failing the first four WriteFile calls makes every send attempt of the read fail.
    for (int n = 1; n <= 4; ++n) {
        fake::failCall("WriteFile", n);
    }
    std::int32_t result = read(q);
    EXPECT_EQ(diagnosis(result).cause, Cause::SendFailed);

    ASSERT_EQ(run(kCloseCom), 0);
    log_.clear();
    result = read(q);
    // With the port closed, the read returns 1, and diagnosis is told the port is not open.
    ASSERT_EQ(result, 1);
    EXPECT_EQ(diagnosis(result, false).cause, Cause::NoPort);
}

struct WriteCase {
    const char* gate;
    float value;
    std::vector<std::string> replies;
    Cause cause;
};

TEST_F(CauseTest, WritesNameTheControllersAnswerOrTheRefusal) {
    // On a write, a NAK is reported as ControllerRefused rather than the Nak that reads give. With
    // no replies set, OutOfRange has to come from the value itself.
    const WriteCase cases[] = {
        {"01S1", 150, {"\x15", "\x15", "\x15", "\x15"}, Cause::ControllerRefused},
        {"01S1", 150, {}, Cause::NoAnswer},
        {"01S1", 150, {"x", "x", "x", "x"}, Cause::IllegalFirst},
        {"01S1", 1e7f, {}, Cause::OutOfRange},
        {"01TR", 960, {}, Cause::OutOfRange}, // 60 seconds
        {"01TR", -5, {}, Cause::OutOfRange},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(std::string(c.gate) + "=" + std::to_string(c.value));
        GateIoRequest q = gate(c.gate);
        log_.clear();
        answer(c.replies);
        setSlotFloat(c.value);
        const std::int32_t result = write(q);
        ASSERT_NE(result, 0);
        EXPECT_EQ(diagnosis(result).cause, c.cause) << diagnosis(result).detail;
    }
    GateIoRequest segment = gate("0125");
    log_.clear();
    // The segment gate takes a U16 slot, so 17 is set through SetSlotU16 rather than setSlotFloat.
    SetSlotU16(slot_, 17);
    const std::int32_t result = write(segment);
    EXPECT_EQ(diagnosis(result).cause, Cause::OutOfRange);
}

TEST_F(CauseTest, ParserRefusals) {
    struct Case {
        const char* text;
        Cause cause;
    } cases[] = {
        {"05M1", Cause::NotDeclared}, {"01XY", Cause::BadAddress}, {"16M1", Cause::BadAddress}};
    // Each address is parsed alone, and only the messages from that parse go to diagnoseParse with
    // result 1.
    for (const Case& c : cases) {
        log_.clear();
        parse(c.text, kGateTypeFloat);
        std::vector<host::Message> messages;
        for (const Message& m : log_.messages()) {
            messages.push_back({m.cls, m.text, {}});
        }
        EXPECT_EQ(host::diagnoseParse(messages, 1).cause, c.cause) << c.text;
    }
}

// Messages a later driver may add: each stands for the attempt it falls
// into, and never hides what an attempt already ended with.
TEST(CauseOfUnknownMessages, FallIntoTheirAttemptOrTheCall) {
    // A message diagnose does not know is assigned to the attempt it falls into. Inside the
    // attempt it becomes Cause::Other with its text as detail; after the last attempt it leaves
    // that attempt's cause and detail unchanged.
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        std::int32_t result;
        bool portOpen;
        Cause cause;
        const char* detail;
    } cases[] = {
        {"a new reason inside the attempt",
         {"DRAXO> Receive() reception took too long",
          "DRAXO> DoRead() error receiving data, "
          "retry 4 '01M1'",
          "DRAXO> SingleRead() , ret val is 1"},
         1,
         true,
         Cause::Other,
         "Receive() reception took too long"},
        {"a note after the last attempt",
         {"DRAXO> DoRead() error receiving data, retry 4 '01M1'",
          "DRAXO> DoRead() discarded a late answer", "DRAXO> SingleRead() , ret val is 2"},
         2,
         true,
         Cause::NoAnswer,
         "DoRead() error receiving data, retry 4 '01M1'"},
        {"a refusal of its own before sending",
         {"DRAXO> SingleRead() value slot is missing", "DRAXO> SingleRead() , ret val is 1"},
         1,
         true,
         Cause::Other,
         "SingleRead() value slot is missing"},
        {"nothing said, port closed",
         {"DRAXO> SingleRead() , ret val is 1"},
         1,
         false,
         Cause::NoPort,
         nullptr},
        {"nothing said, port open", {}, 1, true, Cause::Other, nullptr},
        {"RTS trouble on a pty is no cause",
         {"DRAXO> Send() EscapeCommFunction() failed",
          "DRAXO> DoRead() error receiving data, retry 1 '01M1'",
          "DRAXO> Send() EscapeCommFunction() failed"},
         2,
         true,
         Cause::NoAnswer,
         nullptr},
        {"success says nothing", {"DRAXO> Receive() BCC error"}, 0, true, Cause::None, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<host::Message> messages;
        for (const std::string& t : c.texts) {
            // Every text is given message class 32.
            messages.push_back({32, t, {}});
        }
        const host::Diagnosis d = host::diagnose(messages, c.result, c.portOpen);
        // With no messages, the cause depends only on portOpen: NoPort when closed, Other when
        // open. Send() EscapeCommFunction() failures change nothing, and result 0 is None whatever
        // was logged.
        EXPECT_EQ(d.cause, c.cause);
        if (c.detail != nullptr) {
            EXPECT_EQ(d.detail, c.detail);
        }
    }
}

} // namespace
} // namespace draxo::test
