// SPDX-License-Identifier: MIT
// Tests of a connection's admission: heads, credentials and the delays after wrong ones together.
#include "server/Admission.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/TestFiles.h"

namespace {

using namespace std::chrono_literals;
using Clock = CLoginDelays::Clock;

std::string Get(const std::string& target, const std::string& credentials = "",
                const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: cam\r\n" +
           (credentials.empty() ? "" : "Authorization: Basic " + credentials + "\r\n") + "\r\n";
}

// viewer:open sesame, viewer:wrong, nobody:open sesame
const std::string kGood = "dmlld2VyOm9wZW4gc2VzYW1l";
const std::string kWrong = "dmlld2VyOndyb25n";
const std::string kNobody = "bm9ib2R5Om9wZW4gc2VzYW1l";

class AdmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = m_dir.File("passwords");
        testfiles::WriteFile(path,
                             "viewer:$6$kestrinorvelle01$8Ly9EjcaReJSGxOJmyAGmdkwWoJVxao8FGOTy"
                             "fVC.LSK0orkGM2bq29ARGgUqGa3kA1Y84TXqDFKjlr2oBh8D0\n");
        std::string why;
        m_passwords = CPasswords::Load(path, why);
        ASSERT_NE(m_passwords, nullptr) << why;
    }

    Admission AdmitBytes(const std::string& bytes, const CPasswords* passwords, uint32_t peer,
                         Clock::time_point now) {
        CRequest request;
        request.Feed(bytes.data(), bytes.size());
        return Admit(request, passwords, m_delays, LoginPeer::V4(peer), now);
    }

    testfiles::TempDir m_dir;
    std::unique_ptr<CPasswords> m_passwords;
    CLoginDelays m_delays;
};

TEST_F(AdmissionTest, EachHeadGetsItsAnswerWithAndWithoutPasswords) {
    struct Case {
        std::string bytes;
        Reply open;    // without passwords
        Reply guarded; // with them
        bool headOnly;
    };
    const Case cases[] = {
        {Get("/"), Reply::Stream, Reply::Unauthorized, false},
        {Get("/", kGood), Reply::Stream, Reply::Stream, false},
        {Get("/?action=snapshot", kGood), Reply::Snapshot, Reply::Snapshot, false},
        {Get("/snapshot", kGood, "HEAD"), Reply::SnapshotHead, Reply::SnapshotHead, true},
        {Get("/", kGood, "HEAD"), Reply::StreamHead, Reply::StreamHead, true},
        {Get("/", "", "HEAD"), Reply::StreamHead, Reply::Unauthorized, true},
        {Get("/", kWrong), Reply::Stream, Reply::Unauthorized, false},
        {Get("/", kNobody), Reply::Stream, Reply::Unauthorized, false},
        {Get("/", "not base64!"), Reply::Stream, Reply::Unauthorized, false},
        {"", Reply::Stream, Reply::Unauthorized, false},
        {"\x16\x03\x01", Reply::Stream, Reply::BadRequest, false},
    };
    const Clock::time_point now = Clock::now();
    uint32_t peer = 1;
    for (const Case& c : cases) {
        const Admission open = AdmitBytes(c.bytes, nullptr, ++peer, now);
        EXPECT_EQ(open.reply, c.open) << c.bytes;
        EXPECT_EQ(open.headOnly, c.headOnly) << c.bytes;
        EXPECT_EQ(open.notBefore, now) << c.bytes;
        const Admission shut = AdmitBytes(c.bytes, m_passwords.get(), ++peer, now);
        EXPECT_EQ(shut.reply, c.guarded) << c.bytes;
        EXPECT_EQ(shut.headOnly, c.headOnly) << c.bytes;
    }
}

// Only a wrong password costs time, and only its own peer's; a right one does not start the count
// again, or a guesser with an account of its own could clear it between guesses.
TEST_F(AdmissionTest, WrongPasswordsHoldTheirOwnPeersAnswersBack) {
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(AdmitBytes(Get("/"), m_passwords.get(), 1, now).notBefore, now);
    EXPECT_EQ(AdmitBytes(Get("/", kWrong), m_passwords.get(), 1, now).notBefore, now + 250ms);
    EXPECT_EQ(AdmitBytes(Get("/", kNobody), m_passwords.get(), 1, now).notBefore, now + 500ms);
    EXPECT_EQ(AdmitBytes(Get("/", kGood), m_passwords.get(), 2, now).notBefore, now);
    EXPECT_EQ(AdmitBytes(Get("/", kGood), m_passwords.get(), 1, now).reply, Reply::Stream);
    EXPECT_EQ(m_delays.Failures(LoginPeer::V4(1), now), 2);
    EXPECT_EQ(AdmitBytes(Get("/", kWrong), m_passwords.get(), 1, now).notBefore, now + 1s);
}

} // namespace
