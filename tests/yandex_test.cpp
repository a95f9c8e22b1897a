// The Yandex Disk client against a WebDAV stand-in that keeps files in memory and checks the
// announced digests with Python's hashlib.
#include <libvux/vuxrpc_yandex.h>

#include <dirent.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <libvux/private/vuxrpc.h>

#include "peers/standin.h"
#include "test_util.h"

namespace {

using peers::StandIn;
using testutil::ErrorOf;

// Shorter pauses, and a look at the query's settings.
class FastYandex : public vux_rpc::Yandex {
public:
    explicit FastYandex(const std::string& token) : Yandex(token) {
        m_poll_ms = 1;
        m_retry_ms = 1;
    }
    bool verifies_peer() const { return m_impl->verify_public; }
    void verify_peer(bool on) { m_impl->verify_public = on; }
};

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// What a request line looks like in failure messages and comparisons.
std::string Line(const StandIn::Request& r) {
    return r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
}

class YandexTest : public ::testing::Test {
protected:
    YandexTest() {
        testutil::WriteFile(scratch / "etc/endpoints.conf",
                            "# stand-in\nyandex_disk " + disk.Url() + "/\nyandex_oauth " + disk.Url() + "\n");
    }

    std::string Fetch(FastYandex& y, const std::string& name) {
        std::ostringstream out;
        y.Get(name, out);
        EXPECT_TRUE(out.good());
        return out.str();
    }

    StandIn disk{"yandex_standin.py"};
    testutil::TempDir scratch;
    int made_etc = ::mkdir((scratch / "etc").c_str(), 0755);
    testutil::ChDir cd{scratch.path()};
};

TEST_F(YandexTest, RoundTripsAreByteExactAndStreamUploadsAnnounceDigests) {
    FastYandex y("good-token");
    y.MkPath("/backups/2026");
    const std::string small = std::string("a\0b\r\n", 5) + testutil::RandomBytes(3000, 1);
    EXPECT_EQ(y.Put("backups/2026/small.bin", small), 201);
    EXPECT_EQ(Fetch(y, "/backups/2026/small.bin"), small);

    // Two flushes of the copy buffer and a remainder.
    const std::string big = testutil::RandomBytes(12 * 1024 * 1024 + 17, 2);
    std::istringstream in(big);
    disk.ClearRequests();
    EXPECT_EQ(y.Put("/backups/2026/big file.tar", in), 201);
    // The stand-in stored it only if Etag and Sha256 matched its own hashlib digests.
    const std::vector<StandIn::Request> put = disk.Requests();
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(Line(put[0]), "PUT /backups/2026/big%20file%2Etar");
    EXPECT_EQ(put[0].Header("Authorization"), "OAuth good-token");
    EXPECT_EQ(put[0].Header("Expect"), "100-continue");
    EXPECT_EQ(put[0].Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(put[0].Header("Etag").size(), 32u);
    EXPECT_EQ(put[0].Header("Sha256").size(), 64u);
    EXPECT_FALSE(put[0].HasHeader("Content-Length"));
    EXPECT_EQ(put[0].body.size(), big.size());
    EXPECT_TRUE(Entries("yandex").empty()) << "temporary file left behind";

    disk.ClearRequests();
    EXPECT_TRUE(Fetch(y, "backups/2026/big file.tar") == big);
    EXPECT_EQ(y.CheckFile("backups/2026/big file.tar"), static_cast<long long>(big.size()));
    // The upload's headers went with it.
    for (const StandIn::Request& r : disk.Requests()) {
        EXPECT_FALSE(r.HasHeader("Etag") || r.HasHeader("Sha256") || r.HasHeader("Expect")) << Line(r);
        EXPECT_EQ(r.Header("Authorization"), "OAuth good-token");
    }

    // An empty stream is an empty file.
    std::istringstream none("");
    EXPECT_EQ(y.Put("backups/empty", none), 201);
    EXPECT_EQ(Fetch(y, "backups/empty"), "");
}

TEST_F(YandexTest, UploadFailuresLeaveNoTemporaryFile) {
    FastYandex y("good-token");
    std::istringstream in("data");
    EXPECT_EQ(ErrorOf([&] { y.Put("no/such/dir/file", in); }), "yandex_storage/query/Status 409");
    EXPECT_TRUE(Entries("yandex").empty());

    // A stream that breaks off is not stored as if it were whole.
    struct Broken : std::streambuf {
        std::string chunk = std::string(10000, 'x');
        bool given = false;
        int_type underflow() override {
            if (given) throw std::runtime_error("disk gone");
            given = true;
            setg(chunk.data(), chunk.data(), chunk.data() + chunk.size());
            return traits_type::to_int_type(chunk[0]);
        }
    } broken;
    std::istream partial(&broken);
    disk.ClearRequests();
    EXPECT_EQ(ErrorOf([&] { y.Put("file", partial); }), "yandex_storage/stream/read");
    EXPECT_TRUE(disk.Requests().empty());
    EXPECT_TRUE(Entries("yandex").empty());

    disk.Script("PUT", "/full", 507, "Insufficient Storage");
    std::istringstream again("data");
    EXPECT_EQ(ErrorOf([&] { y.Put("full", again); }), "yandex_storage/query/Insufficient storage");
    disk.Script("PUT", "/broken", 500, "oops");
    EXPECT_EQ(ErrorOf([&] { y.Put("broken", std::string("data")); }), "yandex_storage/query/Status 500");
    EXPECT_TRUE(Entries("yandex").empty());
}

TEST_F(YandexTest, UploadsThatArriveShortAreRetriedThreeTimes) {
    FastYandex y("good-token");
    disk.Script("PUT", "/f", 400, "File is empty", {}, 2);
    std::istringstream in("payload");
    EXPECT_EQ(y.Put("f", in), 201);
    EXPECT_EQ(disk.Requests().size(), 3u);
    EXPECT_EQ(Fetch(y, "f"), "payload");
    for (const StandIn::Request& r : disk.Requests())
        if (r.method == "PUT") {
            EXPECT_EQ(r.body, "payload");
        }

    disk.ClearRequests();
    disk.Script("PUT", "/g", 412, "File is empty", {}, 4);
    EXPECT_EQ(ErrorOf([&] { y.Put("g", std::string("x")); }), "yandex_storage/query/File is empty");
    EXPECT_EQ(disk.Requests().size(), 4u);
    EXPECT_EQ(y.CheckFile("g"), -1);
    EXPECT_TRUE(Entries("yandex").empty());
}

TEST_F(YandexTest, GetErrorsKeepTheBodyOutOfTheCallersStream) {
    FastYandex y("good-token");
    std::ostringstream missing;
    EXPECT_EQ(ErrorOf([&] { y.Get("nothing", missing); }), "yandex_storage/query/Remote file not found");
    EXPECT_EQ(missing.str(), "");
    EXPECT_TRUE(missing.bad());

    disk.Script("GET", "/busy", 503, "Service Unavailable");
    std::ostringstream busy;
    EXPECT_EQ(ErrorOf([&] { y.Get("busy", busy); }), "yandex_storage/query/Status 503");
    EXPECT_EQ(busy.str(), "");

    FastYandex stranger("bad-token");
    std::ostringstream refused;
    EXPECT_EQ(ErrorOf([&] { stranger.Get("f", refused); }), "yandex_storage/unauthorized/Authorization error");
    EXPECT_EQ(refused.str(), "");
    EXPECT_EQ(ErrorOf([&] { stranger.Put("f", std::string("x")); }), "yandex_storage/unauthorized/Authorization error");
    EXPECT_EQ(ErrorOf([&] { stranger.CheckFile("f"); }), "yandex_storage/unauthorized/Authorization error");
    EXPECT_EQ(ErrorOf([&] { stranger.Delete("f"); }), "yandex_storage/unauthorized/Authorization error");

    FastYandex dropped("good-token");
    EXPECT_EQ(dropped.token(), "good-token");
    dropped.DropToken();
    EXPECT_EQ(dropped.token(), "");
    EXPECT_EQ(ErrorOf([&] { dropped.CheckFile("f"); }), "yandex_storage/unauthorized/Authorization error");
}

TEST_F(YandexTest, MkPathMakesEachComponentAndAcceptsExistingOnes) {
    FastYandex y("good-token");
    y.MkPath("/a/b c/d");
    std::vector<std::string> lines;
    for (const StandIn::Request& r : disk.Requests()) lines.push_back(Line(r));
    EXPECT_EQ(lines, (std::vector<std::string>{"MKCOL /a", "MKCOL /a/b%20c", "MKCOL /a/b%20c/d"}));
    EXPECT_EQ(y.CheckFile("a/b c"), 0);

    disk.ClearRequests();
    y.MkPath("a/b c/d/e");
    EXPECT_EQ(disk.Requests().size(), 4u);
    EXPECT_EQ(y.CheckFile("a/b c/d/e"), 0);

    // A refused directory ends the walk without an error.
    FastYandex stranger("bad-token");
    disk.ClearRequests();
    stranger.MkPath("x/y/z");
    EXPECT_EQ(disk.Requests().size(), 1u);
}

TEST_F(YandexTest, CheckFileReadsTheFirstResponseOfTheMultistatus) {
    FastYandex y("good-token");
    y.MkPath("dir");
    y.Put("dir/one", std::string(1234, 'z'));
    disk.ClearRequests();
    EXPECT_EQ(y.CheckFile("dir/one"), 1234);
    // The directory's own entry, not its child's length.
    EXPECT_EQ(y.CheckFile("dir"), 0);
    EXPECT_EQ(y.CheckFile("dir/two"), -1);
    for (const StandIn::Request& r : disk.Requests()) {
        EXPECT_EQ(r.method, "PROPFIND");
        EXPECT_EQ(r.Header("Depth"), "1");
    }

    // Any prefix for the DAV: namespace.
    disk.Script("PROPFIND", "/other", 207,
                "<multistatus xmlns='DAV:'><response><href>/other</href><propstat><prop>"
                "<getcontentlength> 77 </getcontentlength></prop></propstat></response></multistatus>");
    EXPECT_EQ(y.CheckFile("other"), 77);

    const std::vector<std::string> hostile = {
        "",
        "not xml at all",
        "<d:multistatus xmlns:d='DAV:'><d:response>",
        "<multistatus><response><propstat><prop><getcontentlength>5</getcontentlength></prop></propstat></response>"
        "</multistatus>",
        "<d:multistatus xmlns:d='DAV:'/>",
        "<d:multistatus xmlns:d='DAV:'><d:response><d:propstat><d:prop><d:getcontentlength>-5"
        "</d:getcontentlength></d:prop></d:propstat></d:response></d:multistatus>",
        "<d:multistatus xmlns:d='DAV:'><d:response><d:propstat><d:prop><d:getcontentlength>"
        "99999999999999999999999</d:getcontentlength></d:prop></d:propstat></d:response></d:multistatus>",
        "<!DOCTYPE x [<!ENTITY a '&#x41;'>]><d:multistatus xmlns:d='DAV:'><d:response><d:propstat><d:prop>"
        "<d:getcontentlength>&a;</d:getcontentlength></d:prop></d:propstat></d:response></d:multistatus>",
    };
    for (const std::string& body : hostile) {
        disk.Script("PROPFIND", "/bad", 207, body);
        EXPECT_EQ(testutil::ErrorKindOf([&] { y.CheckFile("bad"); }), "yandex_storage/query") << body;
    }
    disk.Script("PROPFIND", "/odd", 500, "");
    EXPECT_EQ(ErrorOf([&] { y.CheckFile("odd"); }), "yandex_storage/query/Status 500");
}

TEST_F(YandexTest, DeleteWaitsForDirectoriesTheServiceRemovesLater) {
    FastYandex y("good-token");
    y.MkPath("old/inner");
    y.Put("old/inner/f", std::string("x"));
    y.Put("file", std::string("x"));
    disk.ClearRequests();
    y.Delete("file");
    EXPECT_EQ(y.CheckFile("file"), -1);

    disk.ClearRequests();
    y.RmDir("/old");
    std::vector<std::string> lines;
    for (const StandIn::Request& r : disk.Requests()) lines.push_back(Line(r));
    // The stand-in keeps the directory for two checks after its 202.
    EXPECT_EQ(lines, (std::vector<std::string>{"DELETE /old", "PROPFIND /old", "PROPFIND /old", "PROPFIND /old"}));
    EXPECT_EQ(y.CheckFile("old/inner/f"), -1);

    EXPECT_EQ(ErrorOf([&] { y.Delete("file"); }), "yandex_storage/query/Not deleted");

    // One that never goes is given up.
    y.MkPath("stuck");
    disk.ClearRequests();
    disk.Script("DELETE", "/stuck", 202, "");
    disk.Script("PROPFIND", "/stuck", 207,
                "<d:multistatus xmlns:d='DAV:'><d:response><d:propstat><d:prop><d:resourcetype><d:collection/>"
                "</d:resourcetype></d:prop></d:propstat></d:response></d:multistatus>",
                {}, 1000);
    EXPECT_EQ(ErrorOf([&] { y.Delete("stuck"); }), "yandex_storage/query/Not deleted");
    EXPECT_EQ(disk.Requests().size(), 151u);
}

TEST_F(YandexTest, GetTokenSendsTheClientAsBasicAuthorisation) {
    FastYandex y("good-token");
    disk.ClearRequests();
    EXPECT_EQ(y.GetToken("good-code", "yandex-id", "yandex-secret"), "issued-token");
    const std::vector<StandIn::Request> sent = disk.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Line(sent[0]), "POST /token");
    EXPECT_EQ(sent[0].Header("Authorization"), "Basic eWFuZGV4LWlkOnlhbmRleC1zZWNyZXQ=");
    // Form values go %-encoded; the stand-in decodes them as the service does.
    EXPECT_EQ(sent[0].body, "grant_type=authorization_code&code=good%2Dcode");
    // The client's own token is back on its requests.
    EXPECT_EQ(y.CheckFile("/"), 0);
    EXPECT_EQ(disk.Requests().back().Header("Authorization"), "OAuth good-token");
    FastYandex issued("issued-token");
    EXPECT_EQ(issued.CheckFile("/"), 0);

    EXPECT_EQ(ErrorOf([&] { y.GetToken("old-code", "yandex-id", "yandex-secret"); }),
              "yandex_storage/query/Error-code: invalid_grant - Code has expired");
    EXPECT_EQ(ErrorOf([&] { y.GetToken("good-code", "yandex-id", "wrong"); }),
              "yandex_storage/query/Error-code: invalid_client - Wrong client secret");
    disk.Script("POST", "/token", 200, "<html>proxy error</html>");
    EXPECT_EQ(ErrorOf([&] { y.GetToken("good-code", "yandex-id", "yandex-secret"); }),
              "yandex_storage/query/Error-code: bad_answer - ");
    disk.Script("POST", "/token", 200, "{\"access_token\": {\"nested\": 1}}");
    EXPECT_EQ(ErrorOf([&] { y.GetToken("good-code", "yandex-id", "yandex-secret"); }),
              "yandex_storage/query/Error-code: no_token - ");
    EXPECT_EQ(y.CheckFile("/"), 0);
}

TEST(YandexName, EncodesAllButSlashesAndRefusesOtherPlaces) {
    using vux_rpc::Yandex;
    testutil::ExpectPairs({
        {Yandex::CheckName("/a b/ж.txt"), "/a%20b/%D0%B6%2Etxt"},
        {Yandex::CheckName("///x/y/"), "/x/y/"},
        {Yandex::CheckName("q?#&%"), "/q%3F%23%26%25"},
        {Yandex::CheckName("", true), "/"},
        {Yandex::CheckName("//", true), "/"},
        {Yandex::CheckName("a/..b/c."), "/a/%2E%2Eb/c%2E"},
    });
    EXPECT_EQ(ErrorOf([] { Yandex::CheckName("///"); }), "yandex/name////");
    EXPECT_EQ(ErrorOf([] { Yandex::CheckName(""); }), "yandex/name/");
    EXPECT_EQ(ErrorOf([] { Yandex::CheckName("a/../../etc"); }), "yandex/name/a/../../etc");
    EXPECT_EQ(ErrorOf([] { Yandex::CheckName("./x"); }), "yandex/name/./x");
}

TEST(YandexTrust, BuiltInAddressesVerifyThePeerAndConfiguredOnesDoNot) {
    testutil::TempDir scratch;
    testutil::ChDir cd(scratch.path());
    EXPECT_TRUE(FastYandex("t").verifies_peer());
    ASSERT_EQ(::mkdir("etc", 0755), 0);
    testutil::WriteFile("etc/endpoints.conf", "yandex_disk https://127.0.0.1:1\n");
    FastYandex configured("t");
    EXPECT_FALSE(configured.verifies_peer());

    // What the setting does, against a self-signed HTTPS disk on loopback.
    int code = 0;
    const std::string made = testutil::ShellOutput(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 2>&1",
        &code);
    ASSERT_EQ(code, 0) << made;
    ::setenv("VUX_STANDIN_CERT", (scratch / "cert.pem").c_str(), 1);
    ::setenv("VUX_STANDIN_KEY", (scratch / "key.pem").c_str(), 1);
    StandIn tls("yandex_standin.py");
    ::unsetenv("VUX_STANDIN_CERT");
    ::unsetenv("VUX_STANDIN_KEY");
    testutil::WriteFile("etc/endpoints.conf", "yandex_disk https://127.0.0.1:" + std::to_string(tls.port()) + "\n");
    FastYandex self_hosted("good-token");
    EXPECT_EQ(self_hosted.CheckFile("/"), 0);
    self_hosted.verify_peer(true);
    EXPECT_EQ(ErrorOf([&] { self_hosted.CheckFile("/"); }),
              "rpc/query/query: SSL peer certificate or SSH remote key was not OK");
}

}  // namespace
