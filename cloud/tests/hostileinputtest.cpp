/*
 * Starts a real tavro-cloud process for each test and sends it hostile traffic, then checks status
 * codes and that error bodies keep the service's own shape. The traffic covers injection-shaped
 * text, oversized, deep or malformed bodies, forged or mistyped tokens, odd Range headers, slow
 * and idle connections, concurrent password guesses, an upload racing account deletion, and
 * redirect targets. Most requests go through TestClient; where the wire format itself is under
 * test, raw bytes are written to a loopback socket. Several tests end by checking that an existing
 * token or a new sign-up still works, so a crash or a lost account fails that test.
 */
#include "cloudprocess.h"
#include "cloudtestclient.h"
#include "jwt.h"
#include "loopbackconnect.h"
#include "redirects.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

using namespace tavro::cloud;
using namespace tavro::cloud::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The error shapes this service answers in: auth, storage and function errors.
bool isErrorShape(const json &body)
{
    // A body passes when it is an object with at least one of msg, message or error set to a
    // non-empty string. Null, arrays and failed parses give false.
    if (!body.is_object())
        return false;
    for (const char *field : {"msg", "message", "error"}) {
        const auto it = body.find(field);
        if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
            return true;
    }
    return false;
}

std::string avatarBytes(std::size_t size)
{
    std::string bytes(size, '\0');
    // Byte i is (i * 131 + 7) % 251, so bytes 0, 1 and 2 are 7, 138 and 18. Because 251 is prime
    // and 131 is not a multiple of it, any 251 consecutive bytes all differ, so a span served from
    // the wrong offset does not match.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Whether the peer has closed the connection; reads and drops whatever it sent before.
bool closedByPeer(int fd)
{
    // poll with a zero timeout only looks, and nothing readable counts as still open. Readable
    // data is drained and the loop repeats; recv returning 0 (end of stream) or an error counts as
    // closed.
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0)
            return false;
        char buffer[512];
        const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return true;
    }
}

} // namespace

TEST(HostileInput, SqlMetacharactersAreOnlyData)
{
    CloudProcess cloud;
    TestClient client(cloud);
    const std::string email = "o'brien+x@example.com";
    // The address, password and metadata are full of quotes and SQL keywords. They must be stored
    // and returned byte for byte.
    const std::string password = "' OR '1'='1'; DROP TABLE users; --";
    const json metadata = {{"full_name", "Robert'); DROP TABLE users;--"},
                           {"note", "\"; DELETE FROM sessions; --"}};
    const json session = client.signUp(email, password, metadata);
    EXPECT_EQ(session["user"]["email"], email);
    EXPECT_EQ(session["user"]["user_metadata"], metadata);

    EXPECT_EQ(client.signIn(email, "' OR '1'='1")->status, 400);
    // An address that would match every row if spliced into a query, and a LIKE pattern, must both
    // fail as ordinary wrong sign-ins with 400.
    EXPECT_EQ(client.signIn("' OR 1=1 --@example.com", "anything-1")->status, 400);
    EXPECT_EQ(client.signIn("%' OR email LIKE '%", "anything-1")->status, 400);
    const auto ok = client.signIn(email, password);
    ASSERT_EQ(ok->status, 200);
    EXPECT_EQ(bodyOf(ok)["user"]["user_metadata"], metadata);

    // The tables are intact: a second account works beside the first.
    client.signUp("second@example.com", "second-pass-1");
    EXPECT_EQ(client.signIn("second@example.com", "second-pass-1")->status, 200);
    EXPECT_EQ(client.signIn(email, password)->status, 200);
}

TEST(HostileInput, OversizedAndMalformedBodiesAreRefusedAndTheServiceCarriesOn)
{
    CloudProcess cloud;
    TestClient client(cloud);
    // Built once without a bearer and reused for every raw request, because raw adds no apikey of
    // its own.
    const auto headers = client.headers("");
    // 20000 opening and 20000 closing brackets make about 40 KB, under the 64 KiB size limit, so
    // this case reaches the nesting check rather than the size check.
    const std::string deep = std::string(20000, '[') + std::string(20000, ']');
    const struct
    {
        const char *name;
        std::string body;
        int status;
    } cases[] = {
        {"over 64 KiB",
         json({{"email", "big@example.com"}, {"password", std::string(70000, 'p')}}).dump(), 413},
        {"deep nesting",
         R"({"email":"deep@example.com","password":"deep-pass-1","data":)" + deep + "}", 400},
        {"not JSON", "{\"email\": ", 400},
        {"not an object", "[1,2,3]", 400},
        {"metadata too large",
         json({{"email", "meta@example.com"},
               {"password", "meta-pass-1"},
               {"data", {{"x", std::string(20000, 'm')}}}})
             .dump(),
         400},
        {"metadata not an object",
         json({{"email", "meta2@example.com"}, {"password", "meta-pass-1"}, {"data", "text"}})
             .dump(),
         400},
        {"password too long",
         json({{"email", "long@example.com"}, {"password", std::string(2000, 'p')}}).dump(), 422},
        {"address with a line break",
         json({{"email", "a@b.co\r\nBcc: x@example.com"}, {"password", "line-pass-1"}}).dump(),
         400},
    };
    for (const auto &c : cases) {
        const auto result =
            client.raw("POST", "/auth/v1/signup", c.body, "application/json", headers);
        // Stops the test when a case got no answer at all, before its status is read from an empty
        // result.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
        // Every refusal must still have a JSON object as its body, including the 413.
        EXPECT_TRUE(bodyOf(result).is_object()) << c.name;
    }

    // Past the transport limit the service may answer 413 or close the connection; either
    // way it stays up.
    const auto huge = client.raw("POST", "/auth/v1/signup", std::string(7 * 1024 * 1024, 'x'),
                                 "application/json", headers);
    if (huge) {
        EXPECT_EQ(huge->status, 413);
    }
    EXPECT_NO_THROW(client.signUp("after@example.com", "after-pass-1"));
}

TEST(HostileInput, BodiesAreRefusedBeforeTheyAreHeldAndAMalformedRequestGetsOneAnswer)
{
    CloudProcess cloud;
    TestClient client(cloud);
    const json session = client.signUp("wire@example.com", "wire-pass-1");
    const std::string uid = session["user"]["id"];
    const std::string token = session["access_token"];
    // A 300-byte avatar is uploaded first, so the range case has an object to read.
    const std::string avatar = avatarBytes(300);
    ASSERT_EQ(client
                  .raw("POST", "/storage/v1/object/avatars/" + uid + "/a.png", avatar, "image/png",
                       client.headers(token))
                  ->status,
              200);

    // Common headers without the closing blank line, so each case can add its own headers before
    // ending the head.
    const std::string keyed =
        "Host: 127.0.0.1\r\napikey: " + cloud.anonKey() + "\r\nContent-Type: application/json\r\n";
    // A well-formed request is appended after each malformed one. If the service parsed it as a
    // separate request, the exchange would hold two answers instead of one.
    const std::string next =
        "GET /auth/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + cloud.anonKey() +
        "\r\n\r\n";
    // Appends "0-0," until the value reaches 60000 characters, about 15000 ranges, then drops the
    // trailing comma.
    std::string hugeRange = "bytes=";
    while (hugeRange.size() < 60000)
        hugeRange += "0-0,";
    hugeRange.pop_back();
    // The chunked case declares a chunk of 0x40000 (262144) bytes and sends no closing chunk, and
    // the upload case sends only its head. Error cases must get one answer in the error shape. The
    // range case must get 200 with exactly the avatar.
    const struct
    {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        // Never sent whole: an answer can only come before the body is held.
        {"JSON announced past its limit",
         "POST /auth/v1/signup HTTP/1.1\r\n" + keyed + "Content-Length: 3000000\r\n\r\n{", 413},
        {"chunked JSON past its limit",
         "POST /auth/v1/signup HTTP/1.1\r\n" + keyed +
             "Transfer-Encoding: chunked\r\n\r\n40000\r\n" + std::string(0x40000, ' '),
         413},
        {"upload announced past its limit",
         "POST /storage/v1/object/avatars/" + uid + "/big.png HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
             "apikey: " + cloud.anonKey() + "\r\nAuthorization: Bearer " + token +
             "\r\nContent-Type: image/png\r\nContent-Length: 6000000\r\n\r\n",
         413},
        // What follows a malformed request on the connection is no request of its own.
        {"request line without a version", "GET /auth/v1/settings\r\n" + keyed + "\r\n" + next,
         400},
        {"header line over 8 KB",
         "GET /auth/v1/settings HTTP/1.1\r\n" + keyed + "X-Long: " + std::string(9000, 'a') +
             "\r\n\r\n" + next,
         400},
        {"request line of spaces", "  \r\n\r\n" + next, 400},
        {"a 60 KB range header gets the whole object",
         "GET /storage/v1/object/public/avatars/" + uid +
             "/a.png HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + hugeRange + "\r\n\r\n",
         200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string received = exchangeWithLoopback(cloud.port(), c.request, false, 8000);
        if (!received.starts_with("HTTP/1.1 ")) {
            ADD_FAILURE() << "no answer: " << received.substr(0, 200);
            continue;
        }
        // "HTTP/1.1 " is nine characters, so the three status digits start at offset 9.
        EXPECT_EQ(std::stoi(received.substr(9, 3)), c.status) << received.substr(0, 300);
        EXPECT_EQ(countHttpAnswers(received), 1) << received.substr(0, 600);
        // The body is everything after the first blank line. For the 200 case it must equal the
        // avatar exactly, so the huge Range header was ignored rather than answered in parts.
        const std::string body = received.substr(received.find("\r\n\r\n") + 4);
        if (c.status >= 400)
            EXPECT_TRUE(isErrorShape(json::parse(body, nullptr, false))) << body.substr(0, 200);
        else
            EXPECT_EQ(body, avatar);
    }
    // After all the malformed connections, the account's token still works on a new request.
    EXPECT_EQ(client.get("/auth/v1/user", token)->status, 200);
}

TEST(HostileInput, TokensNeverReachTheLog)
{
    CloudProcessOptions options;
    // Without autoconfirm the sign-up sends a confirmation mail, and its link token is one of the
    // secrets searched for in the log.
    options.autoconfirm = false;
    CloudProcess cloud(options);
    TestClient client(cloud);
    ASSERT_EQ(
        client
            .post("/auth/v1/signup", {{"email", "quiet@example.com"}, {"password", "quiet-pass-1"}})
            ->status,
        200);
    const auto mail = cloud.lastMailTo("quiet@example.com");
    ASSERT_TRUE(mail.has_value());
    // A plain httplib client does not follow redirects by default, so opening the link returns the
    // redirect whose Location fragment holds the session tokens.
    httplib::Client browser("127.0.0.1", cloud.port());
    const auto opened = browser.Get(pathOf(mail->link).c_str());
    ASSERT_TRUE(opened);
    const auto fragment = fragmentOf(opened->get_header_value("Location"));
    const std::string access = fragment.at("access_token");
    const auto renewed = client.post("/auth/v1/token?grant_type=refresh_token",
                                     {{"refresh_token", fragment.at("refresh_token")}});
    ASSERT_EQ(renewed->status, 200);
    ASSERT_EQ(client.get("/auth/v1/user", access)->status, 200);
    // The link token is the text between "token=" and the next '&' (or the end of the link when no
    // '&' follows), percent-decoded.
    const std::string linkToken = percentDecode(mail->link.substr(
        mail->link.find("token=") + 6,
        mail->link.find('&', mail->link.find("token=")) - mail->link.find("token=") - 6));

    // A request's line is logged after its answer is sent, so it may still be on its way.
    std::string log = cloud.log();
    // Polls up to 50 times, 100 ms apart, for five seconds in all. Without the wait, the secret
    // checks could pass against a log that does not yet hold the request.
    for (int i = 0; i < 50 && log.find("/auth/v1/verify") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = cloud.log();
    }
    EXPECT_NE(log.find("/auth/v1/verify"), std::string::npos) << "requests are logged";
    // Five secrets are searched for: the two tokens from the mail's redirect, the two from the
    // refresh, and the link token.
    for (const std::string &secret :
         {access, fragment.at("refresh_token"), bodyOf(renewed)["refresh_token"].get<std::string>(),
          bodyOf(renewed)["access_token"].get<std::string>(), linkToken}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}

TEST(HostileInput, EveryHostileRequestIsAnsweredInTheServicesOwnShape)
{
    // Knowing the secret lets the test sign its own tokens that the service accepts as genuine, so
    // only the claim types are under test.
    const std::string secret = "hostile-test-secret-0123456789-abcdefghijkl";
    CloudProcessOptions options;
    options.jwtSecret = secret;
    CloudProcess cloud(options);
    TestClient client(cloud);
    const json session = client.signUp("owner@example.com", "owner-pass-1");
    const std::string token = session["access_token"];
    const std::string uid = session["user"]["id"];
    const std::string avatar = avatarBytes(607);
    const std::string avatarPath = "/storage/v1/object/public/avatars/" + uid + "/a.png";
    ASSERT_EQ(client
                  .raw("POST", "/storage/v1/object/avatars/" + uid + "/a.png", avatar, "image/png",
                       client.headers(token))
                  ->status,
              200);

    // Correctly signed, but with claims of the wrong type.
    const auto claims = Jwt(secret).verify(token, std::time(nullptr)).claims;
    ASSERT_TRUE(claims.has_value());
    json numericSub = *claims;
    numericSub["sub"] = 42;
    json objectSession = *claims;
    objectSession["session_id"] = {{"id", (*claims)["session_id"]}};
    const std::string numericSubToken = Jwt(secret).sign(numericSub);
    const std::string objectSessionToken = Jwt(secret).sign(objectSession);

    // The nesting sits under data after ordinary email, password and refresh_token fields, so each
    // auth endpoint gets a body that looks normal until the nesting.
    const std::string deep = R"({"email":"deep@example.com","password":"deep-pass-1",)"
                             R"("refresh_token":"x","data":)" +
                             std::string(20000, '[') + std::string(20000, ']') + "}";
    // 400 one-byte ranges, "0-0,1-1,...,399-399". Each is valid on its own, but the answer
    // expected is the whole object with 200.
    std::string manyRanges = "bytes=0-0";
    for (int i = 1; i < 400; ++i)
        manyRanges.append(",").append(std::to_string(i)).append("-").append(std::to_string(i));

    const auto keyed = [&](const std::string &bearer = {}) { return client.headers(bearer); };
    const auto ranged = [](const std::string &range) { return httplib::Headers{{"Range", range}}; };
    // Builds a check for one 206 span. The bounds are captured by value, so each returned check
    // keeps its own. For example, servesSpan(600, 606) expects "bytes 600-606/607" and the last 7
    // bytes.
    const auto servesSpan = [&](std::size_t first, std::size_t last) {
        return [&avatar, first, last](const httplib::Response &r) {
            EXPECT_EQ(r.get_header_value("Content-Range"),
                      "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/607");
            EXPECT_EQ(r.body, avatar.substr(first, last - first + 1));
        };
    };
    const auto servesWhole = [&](const httplib::Response &r) {
        EXPECT_FALSE(r.has_header("Content-Range"));
        EXPECT_EQ(r.body, avatar);
    };
    const auto refusesRange = [](const httplib::Response &r) {
        EXPECT_EQ(r.get_header_value("Content-Range"), "bytes */607");
    };

    // Worked on the 607-byte avatar: "bytes=600-700" is clipped to 600-606, "bytes=-7" is also
    // 600-606, and "0-9, 5-19" merges into 0-19. Disjoint pairs, twenty one-byte ranges and ends
    // beyond 64 bits get the whole object with 200. A start past the end, or the empty suffix
    // "-0", gets 416. Mistyped claims get 403 on auth and storage but 401 on the function.
    const struct
    {
        const char *name;
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        int status;
        std::function<void(const httplib::Response &)> check;
    } cases[] = {
        {"deep JSON, sign-up", "POST", "/auth/v1/signup", keyed(), deep, 400, {}},
        {"deep JSON, password grant",
         "POST",
         "/auth/v1/token?grant_type=password",
         keyed(),
         deep,
         400,
         {}},
        {"deep JSON, refresh grant",
         "POST",
         "/auth/v1/token?grant_type=refresh_token",
         keyed(),
         deep,
         400,
         {}},
        {"deep JSON, recovery", "POST", "/auth/v1/recover", keyed(), deep, 400, {}},
        {"deep JSON, user update", "PUT", "/auth/v1/user", keyed(token), deep, 400, {}},
        {"numeric sub", "GET", "/auth/v1/user", keyed(numericSubToken), "", 403, {}},
        {"object session_id", "GET", "/auth/v1/user", keyed(objectSessionToken), "", 403, {}},
        {"numeric sub, upload",
         "POST",
         "/storage/v1/object/avatars/" + uid + "/b.png",
         keyed(numericSubToken),
         avatar,
         403,
         {}},
        {"object session_id, delete-account",
         "POST",
         "/functions/v1/delete-account",
         keyed(objectSessionToken),
         "{}",
         401,
         {}},
        {"unknown route", "GET", "/auth/v1/nothing-here", keyed(), "", 404, {}},
        {"unknown route with a range",
         "GET",
         "/auth/v1/nothing-here",
         [&] {
             auto h = keyed();
             h.emplace("Range", "bytes=0-3");
             return h;
         }(),
         "",
         404,
         {}},
        {"malformed multipart",
         "POST",
         "/storage/v1/object/avatars/" + uid + "/c.png",
         [&] {
             auto h = keyed(token);
             h.emplace("Content-Type", "multipart/form-data; boundary=xyz");
             return h;
         }(),
         "--xyz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno closing boundary",
         400,
         {}},
        {"range far past the end", "GET", avatarPath, ranged("bytes=100000000-"), "", 416,
         refusesRange},
        {"empty suffix range", "GET", avatarPath, ranged("bytes=-0"), "", 416, refusesRange},
        {"range running past the end", "GET", avatarPath, ranged("bytes=600-700"), "", 206,
         servesSpan(600, 606)},
        {"suffix range", "GET", avatarPath, ranged("bytes=-7"), "", 206, servesSpan(600, 606)},
        {"overlapping ranges merge", "GET", avatarPath, ranged("bytes=0-9, 5-19"), "", 206,
         servesSpan(0, 19)},
        {"hundreds of ranges", "GET", avatarPath, ranged(manyRanges), "", 200, servesWhole},
        {"twenty short ranges", "GET", avatarPath,
         ranged("bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16,18-18,20-20,22-22,24-24,"
                "26-26,28-28,30-30,32-32,34-34,36-36,38-38"),
         "", 200, servesWhole},
        {"disjoint ranges", "GET", avatarPath, ranged("bytes=0-1,10-11"), "", 200, servesWhole},
        {"end beyond 64 bits", "GET", avatarPath, ranged("bytes=0-99999999999999999999999"), "",
         200, servesWhole},
        {"readable range before an unreadable one", "GET", avatarPath,
         ranged("bytes=0-1,5-99999999999999999999999"), "", 200, servesWhole},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A case's Content-Type is taken out of its headers and passed as raw's content type, so
        // it is not sent twice. Storage POSTs default to image/png; other bodies go as
        // application/json.
        const std::string type =
            c.headers.count("Content-Type") ? c.headers.find("Content-Type")->second : "image/png";
        auto headers = c.headers;
        headers.erase("Content-Type");
        const auto result =
            c.method == "GET" ? client.raw("GET", c.path, "", "", headers)
            : c.method == "PUT"
                ? client.raw("PUT", c.path, c.body, "application/json", headers)
                : client.raw("POST", c.path, c.body,
                             c.path.starts_with("/storage/") ? type : "application/json", headers);
        // An empty result means the request failed in transport, and the error is printed by name.
        ASSERT_TRUE(result) << "no answer: " << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status) << result->body.substr(0, 200);
        // Every refusal must use the service's error shape. A case's check, when present, then
        // inspects headers and body further.
        if (c.status >= 400) {
            EXPECT_TRUE(isErrorShape(bodyOf(result))) << result->body.substr(0, 200);
        }
        if (c.check)
            c.check(*result);
    }

    // Nothing above stopped the service or took the account with it.
    EXPECT_EQ(client.get("/auth/v1/user", token)->status, 200);
    EXPECT_NO_THROW(client.signUp("after@example.com", "after-pass-1"));
}

TEST(HostileInput, SlowClientsNeitherStallTheServiceNorKeepTheirConnections)
{
    CloudProcessOptions options;
    // Sets a two-second limit for receiving a whole request.
    options.extraArguments = {"--request-timeout", "2"};
    CloudProcess cloud(options);
    TestClient client(cloud);
    const std::string token =
        client.signUp("patient@example.com", "patient-pass-1")["access_token"];

    // More trickling clients than a fixed handful of workers; each sends a byte every 250 ms,
    // which no time-out between two reads ever notices.
    constexpr int kSlowClients = 24;
    // The request is 61 bytes plus the anon key. At one byte per 250 ms it takes over 15 seconds
    // to send, far beyond the two-second limit.
    const std::string request =
        "GET /auth/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + cloud.anonKey() +
        "\r\n\r\n";
    std::vector<int> sockets;
    for (int i = 0; i < kSlowClients; ++i) {
        sockets.push_back(connectToLoopback(cloud.port()));
        ASSERT_GE(sockets.back(), 0);
    }
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // Each round sends the next byte to every socket. MSG_DONTWAIT keeps a full socket from
    // blocking the loop, and MSG_NOSIGNAL stops a send on a connection the service has closed from
    // raising SIGPIPE.
    std::thread trickler([&] {
        for (std::size_t next = 0; !done && next < request.size(); ++next) {
            for (const int fd : sockets)
                ::send(fd, &request[next], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });

    // Every slow client has a head on its way once two of its bytes are out.
    const auto trickleDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 seconds for at least two rounds to go out.
    while (rounds < 2 && std::chrono::steady_clock::now() < trickleDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(rounds.load(), 2) << "the slow clients never got going";
    // A separate client with a 5-second read timeout. An answer within that time shows the slow
    // connections did not take every worker.
    httplib::Client quick("127.0.0.1", cloud.port());
    quick.set_read_timeout(5);
    const auto settings = quick.Get("/auth/v1/settings", client.headers(""));
    ASSERT_TRUE(settings) << "the service stalled behind slow clients";
    EXPECT_EQ(settings->status, 200);
    const auto me = quick.Get("/auth/v1/user", client.headers(token));
    ASSERT_TRUE(me) << "token checks stalled behind slow clients";
    EXPECT_EQ(me->status, 200);

    // A request must arrive within the bound however steadily it trickles: long before the
    // trickle would end, the service has let every slow connection go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::vector<bool> closed(sockets.size(), false);
    // Checks every 100 ms, for up to 15 seconds, which slow sockets the service has closed. A
    // socket seen closed is not checked again.
    while (std::chrono::steady_clock::now() < deadline &&
           std::count(closed.begin(), closed.end(), true) < kSlowClients) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!closed[i])
                closed[i] = closedByPeer(sockets[i]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The trickler is stopped and joined before the sockets are closed, so it cannot send on a
    // closed or reused descriptor.
    done = true;
    trickler.join();
    for (const int fd : sockets)
        ::close(fd);
    EXPECT_EQ(std::count(closed.begin(), closed.end(), true), kSlowClients);
    EXPECT_EQ(client.get("/auth/v1/user", token)->status, 200);
}

TEST(HostileInput, ConnectionsIdleBetweenRequestsLeaveWorkersForTokenChecks)
{
    CloudProcess cloud;
    TestClient client(cloud);
    const std::string token = client.signUp("engine@example.com", "engine-pass-1")["access_token"];

    // More keep-alive connections than the service has workers (128), each asking just often
    // enough never to reach the idle time, and coming back when one is closed.
    constexpr int kWorkers = 128;
    constexpr int kStrangers = 160;
    // The flood is given the port, one settings request, the number of connections and a period.
    KeepAliveFlood flood(cloud.port(),
                         "GET /auth/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " +
                             cloud.anonKey() + "\r\n\r\n",
                         kStrangers, std::chrono::seconds(3));
    // Waits up to 10 seconds for the flood to report kWorkers answered, so the token check below
    // runs while idle connections could hold every worker.
    ASSERT_TRUE(flood.waitAnswered(kWorkers, std::chrono::seconds(10))) << flood.answered();

    // The engine gives up on a token check after 4 s; its checks are answered meanwhile.
    httplib::Client engine("127.0.0.1", cloud.port());
    engine.set_read_timeout(4);
    const auto me = engine.Get("/auth/v1/user", client.headers(token));
    ASSERT_TRUE(me) << "a token check went unanswered";
    EXPECT_EQ(me->status, 200);
    // And every stranger is served too, not only as many as there are workers.
    EXPECT_TRUE(flood.waitAnswered(kStrangers, std::chrono::seconds(10))) << flood.answered();
}

TEST(HostileInput, SignInLimitCountsConcurrentGuessesAndLocksOnlyTheGuessedAccount)
{
    CloudProcessOptions options;
    options.seedUsers = {"target@example.com:target-pass-1",
                         "bystander@example.com:bystander-pass-1"};
    // A slower hash widens the window between the limit check and the failure record.
    options.hashIterations = 20000;
    CloudProcess cloud(options);

    // 40 threads, each with its own client, guess the target's password at once. The limit must
    // let exactly five reach a password check (400) and answer the other 35 with 429. Guesses that
    // slip past the limit before earlier failures are recorded would show up as extra 400s.
    constexpr int kGuesses = 40;
    std::vector<int> statuses(kGuesses, 0);
    std::vector<std::thread> guessers;
    for (int i = 0; i < kGuesses; ++i) {
        guessers.emplace_back([&, i] {
            TestClient guesser(cloud);
            const auto result = guesser.signIn("target@example.com", "guess-" + std::to_string(i));
            // Each thread writes only its own slot, so the vector needs no lock; -1 marks a
            // request that got no answer.
            statuses[static_cast<std::size_t>(i)] = result ? result->status : -1;
        });
    }
    for (auto &guesser : guessers)
        guesser.join();
    std::string seen;
    for (const int status : statuses)
        seen += std::to_string(status) + " ";
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), 5) << "password checks: " << seen;
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kGuesses - 5) << seen;

    // Every caller is 127.0.0.1: failures on made-up addresses must not lock anyone else out.
    TestClient client(cloud);
    // Forty failures spread over eight made-up addresses, five each (i % 8), matching the target's
    // five failed checks. Every one must stay 400, so failures on one address do not block the
    // others, even though all callers share 127.0.0.1.
    for (int i = 0; i < 40; ++i) {
        const auto madeUp = "nobody" + std::to_string(i % 8) + "@example.com";
        EXPECT_EQ(client.signIn(madeUp, "guess-1")->status, 400) << madeUp;
    }
    EXPECT_EQ(client.signIn("bystander@example.com", "bystander-pass-1")->status, 200);
    // After the guesses, even the target's correct password is refused with 429.
    EXPECT_EQ(client.signIn("target@example.com", "target-pass-1")->status, 429);
}

TEST(HostileInput, AnUploadRacingAccountDeletionLeavesNothingBehind)
{
    CloudProcess cloud;
    const std::string bytes = avatarBytes(64 * 1024);
    // Twelve rounds, each with a new account, since a race like this may show up only at some
    // timings.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestClient client(cloud);
        const json session =
            client.signUp("racer" + std::to_string(round) + "@example.com", "racer-pass-1");
        const std::string uid = session["user"]["id"];
        const std::string token = session["access_token"];

        std::mutex namesMutex;
        std::vector<std::string> names;
        std::vector<std::thread> uploaders;
        // Four uploaders each post up to 400 avatars of 64 KiB under the user's folder. Each stops
        // at its first refusal or missing answer.
        for (int t = 0; t < 4; ++t) {
            uploaders.emplace_back([&, t] {
                TestClient uploader(cloud);
                // Until the deletion refuses them: some are bound to be in flight across it.
                for (int k = 0; k < 400; ++k) {
                    const std::string name =
                        uid + "/" + std::to_string(t) + "-" + std::to_string(k) + ".png";
                    {
                        std::lock_guard lock(namesMutex);
                        // The name is recorded before the upload is sent, so an upload whose
                        // answer never came back is still checked.
                        names.push_back(name);
                    }
                    const auto result = uploader.raw("POST", "/storage/v1/object/avatars/" + name,
                                                     bytes, "image/png", uploader.headers(token));
                    if (!result || result->status != 200)
                        break;
                }
            });
        }
        // The delay before deleting is 20, 30, 40 or 50 ms depending on the round, so the deletion
        // lands at different points in the uploads.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * (round % 4)));
        const auto deleted = client.post("/functions/v1/delete-account", json::object(), token);
        for (auto &uploader : uploaders)
            uploader.join();
        ASSERT_TRUE(deleted);
        ASSERT_EQ(deleted->status, 200);

        httplib::Client browser("127.0.0.1", cloud.port());
        // Every recorded name, whether its upload succeeded or not, must now read 404 from the
        // public path.
        for (const auto &name : names) {
            const auto read = browser.Get(("/storage/v1/object/public/avatars/" + name).c_str());
            ASSERT_TRUE(read);
            ASSERT_EQ(read->status, 404) << name << " survived its owner";
        }
        std::vector<std::string> left;
        // The storage folder must be empty. left.front() in the failure message runs only when the
        // assertion fails, which is when left has an entry.
        for (const auto &entry : fs::directory_iterator(cloud.dataDir() / "storage"))
            left.push_back(entry.path().filename().string());
        ASSERT_TRUE(left.empty()) << left.size() << " stored file(s) left, e.g. " << left.front();
    }
}

TEST(HostileInput, ASignUpWhoseMailCannotBeWrittenLeavesNoAccount)
{
    CloudProcessOptions options;
    options.autoconfirm = false;
    CloudProcess cloud(options);
    TestClient client(cloud);
    const fs::path outbox = cloud.dataDir() / "outbox";
    // The outbox folder is replaced by a regular file with the same name, so writing the sign-up
    // mail fails.
    fs::remove_all(outbox);
    std::ofstream(outbox) << "a file where the outbox folder should be";

    const json form = {{"email", "unlucky@example.com"}, {"password", "unlucky-pass-1"}};
    const auto failed = client.post("/auth/v1/signup", form);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_TRUE(isErrorShape(bodyOf(failed))) << failed->body;
    const auto early = client.signIn("unlucky@example.com", "unlucky-pass-1");
    // The test expects the generic failure message here, which shows that the failed sign-up kept
    // no account.
    EXPECT_EQ(bodyOf(early)["msg"], "Invalid login credentials") << "no account was kept";

    // With the folder restored, the same address signs up again and its confirmation mail is
    // written.
    fs::remove(outbox);
    fs::create_directory(outbox);
    const auto retried = client.post("/auth/v1/signup", form);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->status, 200) << retried->body;
    const auto mail = cloud.lastMailTo("unlucky@example.com");
    ASSERT_TRUE(mail.has_value());
    EXPECT_EQ(mail->type, "signup");
}

TEST(AccountTakeover, AnAddressSignedUpByAStrangerIsRecoveredWithoutTheirPassword)
{
    CloudProcessOptions options;
    options.autoconfirm = false;
    CloudProcess cloud(options);
    TestClient client(cloud);
    const std::string victim = "victim@example.com";
    // A stranger registers the owner's address with their own password. It stays unconfirmed,
    // since autoconfirm is off, and the owner's own sign-up is then refused.
    ASSERT_EQ(client.post("/auth/v1/signup", {{"email", victim}, {"password", "stranger-pass-1"}})
                  ->status,
              200);
    const auto refused =
        client.post("/auth/v1/signup", {{"email", victim}, {"password", "owner-pass-1"}});
    EXPECT_EQ(bodyOf(refused)["msg"], "User already registered");

    ASSERT_EQ(client.post("/auth/v1/recover", {{"email", victim}})->status, 200);
    const auto mail = cloud.lastMailTo(victim);
    ASSERT_TRUE(mail.has_value());
    ASSERT_EQ(mail->type, "recovery");
    httplib::Client browser("127.0.0.1", cloud.port());
    // Opening the recovery link from the owner's mail gives a session in the redirect fragment.
    const auto opened = browser.Get(pathOf(mail->link).c_str());
    ASSERT_TRUE(opened);
    const auto fragment = fragmentOf(opened->get_header_value("Location"));
    ASSERT_EQ(fragment.count("access_token"), 1u) << opened->get_header_value("Location");

    // Once recovery has confirmed the address, the stranger's password must no longer sign in, and
    // the recovery session sets the owner's password.
    EXPECT_EQ(client.signIn(victim, "stranger-pass-1")->status, 400)
        << "confirming through recovery dropped the password nobody had confirmed";
    ASSERT_EQ(
        client.put("/auth/v1/user", {{"password", "owner-pass-1"}}, fragment.at("access_token"))
            ->status,
        200);
    EXPECT_EQ(client.signIn(victim, "owner-pass-1")->status, 200);
    EXPECT_EQ(client.signIn(victim, "stranger-pass-1")->status, 400);
}

TEST(AccountTakeover, APasswordChangeOrARecoveryEndsEveryOtherSession)
{
    CloudProcess cloud;
    TestClient client(cloud);
    const std::string email = "many@example.com";
    const json first = client.signUp(email, "many-pass-1");
    // Two sessions of the same account: one from sign-up, one from a later sign-in.
    const json second = bodyOf(client.signIn(email, "many-pass-1"));
    // alive uses the access token and refreshes uses the refresh token. Both must fail for a
    // session that was ended.
    const auto alive = [&](const json &session) {
        return client.get("/auth/v1/user", session["access_token"])->status == 200;
    };
    const auto refreshes = [&](const json &session) {
        return client
                   .post("/auth/v1/token?grant_type=refresh_token",
                         {{"refresh_token", session["refresh_token"]}})
                   ->status == 200;
    };
    ASSERT_TRUE(alive(first) && alive(second));

    ASSERT_EQ(
        client.put("/auth/v1/user", {{"password", "many-pass-2"}}, first["access_token"])->status,
        200);
    EXPECT_TRUE(alive(first)) << "the session that changed the password stays";
    EXPECT_FALSE(alive(second));
    EXPECT_FALSE(refreshes(second));

    // Recovery through the mail link creates a new session. After it, the first session, which
    // survived the password change, must also be ended.
    ASSERT_EQ(client.post("/auth/v1/recover", {{"email", email}})->status, 200);
    httplib::Client browser("127.0.0.1", cloud.port());
    const auto opened = browser.Get(pathOf(cloud.lastMailTo(email)->link).c_str());
    ASSERT_TRUE(opened);
    const auto fragment = fragmentOf(opened->get_header_value("Location"));
    EXPECT_EQ(client.get("/auth/v1/user", fragment.at("access_token"))->status, 200);
    EXPECT_FALSE(alive(first)) << "a recovery ends the sessions that were there before";
    EXPECT_FALSE(refreshes(first));
}

TEST(AccountTakeover, ASessionEndsAtItsAbsoluteLifetimeHoweverOftenItIsRefreshed)
{
    CloudProcessOptions options;
    // Gives sessions a lifetime of 3 seconds.
    options.extraArguments = {"--session-ttl", "3"};
    CloudProcess cloud(options);
    TestClient client(cloud);
    const auto began = std::chrono::steady_clock::now();
    json session = client.signUp("brief@example.com", "brief-pass-1");
    const auto refresh = [&] {
        return client.post("/auth/v1/token?grant_type=refresh_token",
                           {{"refresh_token", session["refresh_token"]}});
    };
    // Two refreshes half a second apart, each replacing the session, keep it in use. Its lifetime
    // still counts from sign-up.
    for (int i = 0; i < 2; ++i) {
        const auto renewed = refresh();
        ASSERT_EQ(renewed->status, 200);
        session = bodyOf(renewed);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Sleeps until 3.3 s after a moment taken before sign-up, so the session is just past its
    // 3-second lifetime.
    std::this_thread::sleep_until(began + std::chrono::milliseconds(3300));
    const auto expired = refresh();
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 400);
    EXPECT_EQ(bodyOf(expired)["msg"], "Invalid Refresh Token: Session Expired");
    // The last access token is refused too, while a new sign-in still starts a new session.
    EXPECT_EQ(client.get("/auth/v1/user", session["access_token"])->status, 403);
    EXPECT_EQ(client.signIn("brief@example.com", "brief-pass-1")->status, 200);
}

TEST(AccountTakeover, MailAndBrowserSignInLeadOnlyToAddressesTheServiceAllows)
{
    CloudProcessOptions options;
    options.seedUsers = {"owner@example.com:owner-pass-1"};
    // Only this address, and paths under it, are accepted as redirect targets.
    options.extraArguments = {"--allow-redirect", "http://127.0.0.1:5173/auth"};
    CloudProcess cloud(options);
    TestClient client(cloud);
    httplib::Client browser("127.0.0.1", cloud.port());

    // A stranger asks for the owner's recovery mail, naming where its session should go; the
    // owner follows the genuine mail.
    const struct
    {
        // asked is the redirect_to sent with the recovery request; reached is the prefix the mail
        // link's Location must start with. Another port, localhost, IPv6 loopback and "/authx" all
        // fall back to the app's own address, while a path under "/auth" is kept.
        const char *asked;
        const char *reached;
    } cases[] = {
        {"http://127.0.0.1:6666/steal", "tavrospeech://auth/update-password#"},
        {"http://localhost:6666/steal", "tavrospeech://auth/update-password#"},
        {"http://[::1]:6666/steal", "tavrospeech://auth/update-password#"},
        {"http://127.0.0.1:5173/authx", "tavrospeech://auth/update-password#"},
        {"http://127.0.0.1:5173/auth/update-password",
         "http://127.0.0.1:5173/auth/update-password#"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        const auto asked = client.post("/auth/v1/recover?redirect_to=" + urlEncode(c.asked),
                                       {{"email", "owner@example.com"}});
        ASSERT_TRUE(asked);
        ASSERT_EQ(asked->status, 200);
        const auto mail = cloud.lastMailTo("owner@example.com");
        ASSERT_TRUE(mail.has_value());
        const auto opened = browser.Get(pathOf(mail->link).c_str());
        ASSERT_TRUE(opened);
        // The link must answer 303 with a session in its fragment, whether or not the requested
        // address was kept.
        ASSERT_EQ(opened->status, 303);
        const std::string location = opened->get_header_value("Location");
        EXPECT_TRUE(location.starts_with(c.reached)) << location;
        EXPECT_EQ(fragmentOf(location).count("access_token"), 1u);
    }

    // Links that name such an address themselves are refused before anything is spent.
    for (const std::string path :
         {"/auth/v1/verify?token=x&type=recovery&redirect_to=",
          "/auth/v1/authorize?provider=google&redirect_to=",
          "/auth/v1/callback?provider=google&login_hint=x%40example.com&redirect_to="}) {
        SCOPED_TRACE(path);
        // Each path gets a disallowed redirect_to. Refusal means 400, no Location header and no
        // token in the body.
        const auto refused = browser.Get((path + urlEncode("http://127.0.0.1:6666/")).c_str());
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
        EXPECT_FALSE(refused->has_header("Location"));
        EXPECT_EQ(refused->body.find("access_token"), std::string::npos);
    }
    // The allowed address on the same authorize path gets 200, so the 400s above come from the
    // address, not the path.
    const auto allowed = browser.Get(("/auth/v1/authorize?provider=google&redirect_to=" +
                                      urlEncode("http://127.0.0.1:5173/auth"))
                                         .c_str());
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
}
