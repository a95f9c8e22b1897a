// RSA keys, requests and certificates, judged by Debian's openssl and ssh-keygen programs.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <libvux/vuxcrypto.h>
#include <libvux/vuxhash.h>
#include <libvux/vuxstr.h>
#include <libvux/vuxthread.h>

#include "test_util.h"

using namespace vux_crypto;
using testutil::ErrorOf;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

struct Output {
    int status;
    std::string text;
};

// Runs a shell command line, standard error merged into the text.
Output Shell(const std::string& command) {
    Output out{-1, ""};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
    int status = pclose(p);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The text of an error parameter (or message) by name.
std::string Param(const vux_err::Error& e, const std::string& name) {
    std::string x = e.xml().Str();
    std::size_t p = x.find("name=\"" + name + "\"");
    if (p == std::string::npos) return "(none)";
    p = x.find('>', p) + 1;
    return x.substr(p, x.find('<', p) - p);
}

std::string Sha256(const std::string& data) { return vux_hash::Hash(vux_hash::HashSHA256).Update(data).Str(); }

// Epoch seconds of openssl's "notBefore=Jan  5 12:00:00 2027 GMT".
long OpensslTime(const std::string& line) {
    tm fields{};
    std::string text = line.substr(line.find('=') + 1);
    if (!strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &fields)) return -1;
    return static_cast<long>(timegm(&fields));
}

// Certificate times are UTC: read in a zone far from it, a shift shows.
class CryptoTime : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = getenv("TZ")) saved_ = tz;
        setenv("TZ", "Asia/Kolkata", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Keys cost a second or so each; the suites share a few.
const RsaPrivateKey& Key2048() {
    static const RsaPrivateKey key(2048);
    return key;
}

// The certificate signature, subject and the rest of every self-signed certificate test.
SelfSignCert MakeCert(bool extensions) {
    SelfSignCert cert(2048);
    cert.AddToSubject("CN", "example.test").AddToSubject("C", "DE").AddToSubject("O", "Grüße GmbH");
    if (extensions)
        cert.AddToExtensions("subjectAltName", "DNS:example.test, DNS:www.example.test")
            .AddToExtensions("basicConstraints", "critical,CA:TRUE")
            .AddToExtensions("subjectKeyIdentifier", "hash");
    return cert.Sign();
}

}  // namespace

TEST(CryptoKey, GeneratedKeyPassesOpensslCheck) {
    TempDir dir;
    const RsaPrivateKey& key = Key2048();
    EXPECT_EQ(key.size(), 2048u);
    EXPECT_EQ(key.sigsize(), 256u);
    const std::string pem = pem_private::Encode(key);
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    WriteFile(dir / "key.pem", pem);
    Output check = Shell("openssl pkey -check -noout -in " + dir / "key.pem");
    EXPECT_EQ(check.status, 0) << check.text;
    EXPECT_NE(check.text.find("Key is valid"), std::string::npos) << check.text;
    Output text = Shell("openssl rsa -text -noout -in " + dir / "key.pem");
    EXPECT_NE(text.text.find("publicExponent: 65537 (0x10001)"), std::string::npos) << text.text;
    // The public half is the one openssl derives from the private key.
    EXPECT_EQ(pem_public::Encode(key), Shell("openssl pkey -pubout -in " + dir / "key.pem").text);
}

TEST(CryptoKey, OpensslKeysLoadAndEncodeTheSame) {
    TempDir dir;
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir / "p8.pem").status, 0);
    RsaPrivateKey key = pem_private::Decode(ReadFile(dir / "p8.pem"));
    EXPECT_EQ(key.size(), 1024u);
    EXPECT_EQ(pem_private::Encode(key), Shell("(openssl rsa -traditional -in " + dir / "p8.pem" + " 2>/dev/null)").text);
    const std::string pub = Shell("openssl pkey -pubout -in " + dir / "p8.pem").text;
    RsaPublicKey public_key = pem_public::Decode(pub);
    EXPECT_EQ(public_key.sigsize(), 128u);
    EXPECT_EQ(pem_public::Encode(public_key), pub);
    EXPECT_EQ(pem_private::Encode(pem_private::Decode(pem_private::Encode(key))), pem_private::Encode(key));
}

TEST(CryptoKey, SshLineEqualsSshKeygen) {
    // 2048 bits fill the top byte, so the modulus needs the zero byte; 1028 bits do not.
    for (std::size_t bits : {2048u, 1028u}) {
        SCOPED_TRACE(bits);
        TempDir dir;
        RsaPrivateKey key = bits == 2048 ? Key2048() : RsaPrivateKey(bits);
        WriteFile(dir / "id_rsa", pem_private::Encode(key));
        chmod((dir / "id_rsa").c_str(), 0600);
        Output ssh = Shell("ssh-keygen -y -f " + dir / "id_rsa");
        ASSERT_EQ(ssh.status, 0) << ssh.text;
        std::string line = ssh_public::Encode(key);
        std::string expected = ssh.text.substr(0, ssh.text.find_first_of(" \n", 8));
        EXPECT_EQ(line, expected);
        // Field 3 (the modulus) starts after "ssh-rsa" and the 3-byte exponent.
        std::string blob = str::base64::Decode(line.substr(8));
        ASSERT_GT(blob.size(), 23u);
        EXPECT_EQ(blob.substr(11, 7), std::string("\0\0\0\x03\x01\x00\x01", 7));
        std::size_t modulus_length = static_cast<unsigned char>(blob[20]) << 8 | static_cast<unsigned char>(blob[21]);
        EXPECT_EQ(modulus_length, bits == 2048 ? 257u : 129u);
        EXPECT_EQ(blob[22] == '\0', bits == 2048);
    }
}

TEST(CryptoCrypt, LimitsAndSizes) {
    const RsaPrivateKey& key = Key2048();
    EXPECT_EQ(crypt::Crypt(key, std::string(245, 'x')).size(), 256u);
    auto toolong = testutil::Catch<vux_err::Error>([&] { crypt::Crypt(key, std::string(246, 'x')); });
    EXPECT_EQ(toolong.type() + "/" + toolong.object() + "/" + toolong.value(), "crypto/toolong/246");
    EXPECT_EQ(Param(toolong, "limit"), "245");
    auto datasize = testutil::Catch<vux_err::Error>([&] { crypt::Decrypt(key, std::string(255, 'x')); });
    EXPECT_EQ(datasize.type() + "/" + datasize.object() + "/" + datasize.value(), "crypto/datasize/255");
    EXPECT_EQ(Param(datasize, "sigsize"), "256");
    EXPECT_EQ(ErrorOf([&] { crypt::Decrypt(key, std::string(257, 'x')); }).substr(0, 16), "crypto/datasize/");
    // Random padding: the same plain text never gives the same cipher text.
    EXPECT_NE(crypt::Crypt(key, "abc"), crypt::Crypt(key, "abc"));
    EXPECT_EQ(crypt::Decrypt(key, crypt::Crypt(key, "")), "");
    EXPECT_EQ(ErrorOf([&] { crypt::Decrypt(key, std::string(256, '\x01')); }).substr(0, 15), "crypto/decrypt/");
}

TEST(CryptoCrypt, InteroperatesWithOpensslPkeyutl) {
    TempDir dir;
    const RsaPrivateKey& key = Key2048();
    WriteFile(dir / "key.pem", pem_private::Encode(key));
    WriteFile(dir / "pub.pem", pem_public::Encode(key));
    const std::string plain = testutil::RandomBytes(245, 3);
    WriteFile(dir / "ours.bin", crypt::Crypt(pem_public::Decode(ReadFile(dir / "pub.pem")), plain));
    Output dec = Shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + dir / "key.pem" +
                     " -in " + dir / "ours.bin" + " -out " + dir / "plain.bin");
    ASSERT_EQ(dec.status, 0) << dec.text;
    EXPECT_EQ(ReadFile(dir / "plain.bin"), plain);

    WriteFile(dir / "theirs.txt", "a secret for us");
    Output enc = Shell("openssl pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1 -pubin -inkey " + dir / "pub.pem" +
                     " -in " + dir / "theirs.txt" + " -out " + dir / "theirs.bin");
    ASSERT_EQ(enc.status, 0) << enc.text;
    EXPECT_EQ(crypt::Decrypt(key, ReadFile(dir / "theirs.bin")), "a secret for us");
}

TEST(CryptoSign, InteroperatesWithOpensslDgst) {
    TempDir dir;
    const RsaPrivateKey& key = Key2048();
    WriteFile(dir / "key.pem", pem_private::Encode(key));
    WriteFile(dir / "pub.pem", pem_public::Encode(key));
    const std::string data = testutil::RandomBytes(10000, 5);
    WriteFile(dir / "data", data);

    const std::string ours = sign::Calculate(key, Sha256(data));
    EXPECT_EQ(ours.size(), 256u);
    WriteFile(dir / "ours.sig", ours);
    Output check = Shell("openssl dgst -sha256 -verify " + dir / "pub.pem" + " -signature " + dir / "ours.sig" + " " +
                       dir / "data");
    EXPECT_EQ(check.status, 0) << check.text;
    EXPECT_NE(check.text.find("Verified OK"), std::string::npos) << check.text;

    ASSERT_EQ(Shell("openssl dgst -sha256 -sign " + dir / "key.pem" + " -out " + dir / "theirs.sig " + dir / "data").status, 0);
    const std::string theirs = ReadFile(dir / "theirs.sig");
    // PKCS#1 v1.5 is deterministic: both sides make the same bytes.
    EXPECT_EQ(theirs, ours);
    RsaPublicKey pub = pem_public::Decode(ReadFile(dir / "pub.pem"));
    EXPECT_TRUE(sign::Verify(pub, Sha256(data), theirs));
    EXPECT_FALSE(sign::Verify(pub, Sha256(data + "x"), theirs));
    EXPECT_FALSE(sign::Verify(pub, Sha256(data), theirs.substr(1)));
    EXPECT_FALSE(sign::Verify(pub, "short digest", theirs));
    EXPECT_FALSE(sign::Verify(RsaPrivateKey(1024), Sha256(data), theirs));
}

TEST_F(CryptoTime, SelfSignedReadByOpenssl) {
    for (bool extensions : {false, true}) {
        SCOPED_TRACE(extensions);
        TempDir dir;
        SelfSignCert cert = MakeCert(extensions);
        WriteFile(dir / "cert.pem", x509::Encode(cert));
        Output text = Shell("openssl x509 -text -noout -nameopt oneline,-esc_msb -in " + dir / "cert.pem");
        ASSERT_EQ(text.status, 0) << text.text;
        EXPECT_NE(text.text.find(extensions ? "Version: 3 (0x2)" : "Version: 1 (0x0)"), std::string::npos);
        EXPECT_NE(text.text.find("Subject: C = DE, CN = example.test, O = Grüße GmbH"), std::string::npos) << text.text;
        EXPECT_NE(text.text.find("Issuer: C = DE, CN = example.test, O = Grüße GmbH"), std::string::npos);
        EXPECT_NE(text.text.find("sha256WithRSAEncryption"), std::string::npos);
        EXPECT_EQ(text.text.find("X509v3 Subject Alternative Name") != std::string::npos, extensions);
        if (extensions) {
            EXPECT_NE(text.text.find("X509v3 Basic Constraints: critical\n                CA:TRUE"), std::string::npos)
                << text.text;
            EXPECT_NE(text.text.find("DNS:example.test, DNS:www.example.test"), std::string::npos);
        }
        Output serial = Shell("openssl x509 -noout -serial -in " + dir / "cert.pem");
        std::string hex = serial.text.substr(serial.text.find('=') + 1);
        hex.erase(hex.find_last_not_of("\n") + 1);
        EXPECT_LE(hex.size(), 16u) << hex;
        EXPECT_GE(hex.size(), 8u) << hex;  // a shorter one has odds of 2^-32
        Output verify = Shell("openssl verify -CAfile " + dir / "cert.pem" + " " + dir / "cert.pem");
        EXPECT_EQ(verify.status, 0) << verify.text;

        Output dates = Shell("openssl x509 -noout -startdate -enddate -in " + dir / "cert.pem");
        long start = OpensslTime(dates.text.substr(0, dates.text.find('\n')));
        long end = OpensslTime(dates.text.substr(dates.text.find('\n') + 1));
        EXPECT_EQ(end - start, 365L * 86400);
        EXPECT_LE(std::labs(start - time(nullptr)), 5L);
        EXPECT_EQ(long(cert.GetNotBefore()), start);
        EXPECT_EQ(long(cert.GetNotAfter()), end);
    }
}

TEST(CryptoCert, ReadersAndKeys) {
    SelfSignCert cert = MakeCert(true);
    EXPECT_EQ(cert.Subject(), "/C=DE/CN=example.test/O=Gr\\xC3\\xBC\\xC3\\x9Fe GmbH");
    EXPECT_EQ(cert.Issuer(), cert.Subject());
    StringMap subject{{"C", "DE"}, {"CN", "example.test"}, {"O", "Grüße GmbH"}};
    EXPECT_EQ(cert.GetSubject(), subject);
    EXPECT_EQ(cert.GetIssuer(), subject);
    StringMap ext = cert.GetExtensions();
    EXPECT_EQ(ext["subjectAltName"], "DNS:example.test, DNS:www.example.test");
    EXPECT_EQ(ext["basicConstraints"], "CA:TRUE");
    EXPECT_EQ(ext["subjectKeyIdentifier"].size(), 59u);  // 20 bytes as "AB:CD:..."
    EXPECT_TRUE(cert.Verify(cert.key()));
    EXPECT_TRUE(cert.VerifyPrivateKey(cert.key()));
    EXPECT_FALSE(cert.Verify(Key2048()));
    EXPECT_FALSE(cert.VerifyPrivateKey(Key2048()));
    Cert copy = x509::Decode(x509::Encode(cert));
    EXPECT_EQ(copy.GetSubject(), subject);
    EXPECT_EQ(x509::Encode(copy), x509::Encode(cert));
    EXPECT_TRUE(copy.Verify(pem_public::Decode(pem_public::Encode(cert.key()))));
    testutil::ExpectAssert([&] { cert.AddToSubject("L", "x"); }, "add subject for signed certificate", "vuxcrypto_unix");
    testutil::ExpectAssert([&] { cert.Sign(); }, "try to sign already signed certificate", "vuxcrypto_unix");
    testutil::ExpectAssert([&] { x509::Encode(SelfSignCert(1024)); }, "certificate in not signed", "vuxcrypto_unix");
}

TEST(CryptoCert, OffsetsAndBadExtensions) {
    SelfSignCert cert(1024);
    cert.AddToSubject("CN", "x").SetNotBefore(-2).SetNotAfter(10).Sign();
    vux_date::DateTime now;
    EXPECT_NEAR(double(long(now) - long(cert.GetNotBefore())), 2 * 86400.0, 5);
    EXPECT_NEAR(double(long(cert.GetNotAfter()) - long(now)), 10 * 86400.0, 5);
    EXPECT_EQ(ErrorOf([] { SelfSignCert(1024).AddToExtensions("noSuchExtension", "x").Sign(); }).substr(0, 17),
              "crypto/extension/");
    EXPECT_EQ(ErrorOf([] { SelfSignCert(1024).AddToSubject("noSuchField", "x").Sign(); }).substr(0, 19),
              "crypto/add_subject/");
    EXPECT_EQ(ErrorOf([] { RsaPrivateKey k(100); }).substr(0, 20), "crypto/generate_rsa/");
    auto e = testutil::Catch<vux_err::Error>([] { RsaPrivateKey k(100); });
    EXPECT_EQ(Param(e, "length"), "100");
}

TEST_F(CryptoTime, OpensslCertificateTimesAndNames) {
    TempDir dir;
    // 20000 days reach past 2049, where the end is a GeneralizedTime.
    Output made = Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + dir / "k.pem" + " -out " +
                      dir / "c.pem" + " -days 20000 -subj '/C=US/ST=Oregon/CN=peer.test' -addext " +
                      "'subjectAltName=DNS:peer.test,IP:127.0.0.1'");
    ASSERT_EQ(made.status, 0) << made.text;
    Cert cert = x509::Decode(ReadFile(dir / "c.pem"));
    EXPECT_EQ(cert.GetSubject(), (StringMap{{"C", "US"}, {"CN", "peer.test"}, {"ST", "Oregon"}}));
    EXPECT_EQ(cert.Subject(), "/C=US/ST=Oregon/CN=peer.test");
    EXPECT_EQ(cert.GetExtensions()["subjectAltName"], "DNS:peer.test, IP Address:127.0.0.1");
    EXPECT_TRUE(cert.VerifyPrivateKey(pem_private::Decode(ReadFile(dir / "k.pem"))));
    Output dates = Shell("openssl x509 -noout -startdate -enddate -in " + dir / "c.pem");
    EXPECT_EQ(long(cert.GetNotBefore()), OpensslTime(dates.text.substr(0, dates.text.find('\n'))));
    EXPECT_EQ(long(cert.GetNotAfter()), OpensslTime(dates.text.substr(dates.text.find('\n') + 1)));
    EXPECT_GT(cert.GetNotAfter().year(), 2049);
}

TEST_F(CryptoTime, OddTimes) {
    // Hand-made certificates: the times go in as IA5Strings, whose tag is then turned into
    // UTCTime (0x17) or GeneralizedTime (0x18), so that malformed ones can be made too.
    struct Case {
        char before_tag;
        const char* before;
        char after_tag;
        const char* after;
        long before_epoch;  // -1: reading it fails
        long after_epoch;
    } cases[] = {
        {0x17, "2401021530Z", 0x18, "20990101000000Z", 1704209400, 4070908800},
        {0x17, "490630235959Z", 0x17, "500101000000Z", 2508710399, -631152000},
        {0x17, "2401021530", 0x18, "2099010100000", 1704209400, 4070908800},
        {0x17, "24AB021530Z", 0x17, "2413011530Z", -1, -1},
        {0x17, "24", 0x18, "2024", -1, -1},
        {0x18, "1999123123", 0x17, "991231235959Z", -1, 946684799},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " " + c.after);
        WriteFile(dir / "cert.cnf",
                  std::string("asn1=SEQUENCE:cert\n[cert]\ntbs=SEQUENCE:tbs\nalg=SEQUENCE:alg\nsig=FORMAT:HEX,BITSTRING:00\n"
                              "[tbs]\nversion=EXPLICIT:0,INTEGER:2\nserial=INTEGER:7\nalg=SEQUENCE:alg\nissuer=SEQUENCE:name\n"
                              "validity=SEQUENCE:validity\nsubject=SEQUENCE:name\nkey=SEQUENCE:spki\n"
                              "[alg]\noid=OID:sha256WithRSAEncryption\nnull=NULL\n"
                              "[name]\ncn=SET:cn\n[cn]\nrdn=SEQUENCE:cnvalue\n[cnvalue]\noid=OID:commonName\nv=UTF8:odd.test\n"
                              "[validity]\nb=IA5STRING:") + c.before + "\na=IA5STRING:" + c.after +
                      "\n[spki]\nalg=SEQUENCE:rsaalg\nkey=BITWRAP,SEQUENCE:rsakey\n[rsaalg]\noid=OID:rsaEncryption\n"
                      "null=NULL\n[rsakey]\nn=INTEGER:0x00C5A1F3D7E9B3C1A5F7E3D9C1B5A7F3E1D9C7B5A3F1E9D7C5B3A1F9E7D5C3B1A9\n"
                      "e=INTEGER:65537\n");
        Output gen = Shell("openssl asn1parse -genconf " + dir / "cert.cnf" + " -noout -out " + dir / "cert.der");
        ASSERT_EQ(gen.status, 0) << gen.text;
        std::string der = ReadFile(dir / "cert.der");
        for (auto [tag, text] : {std::pair(c.before_tag, c.before), std::pair(c.after_tag, c.after)}) {
            std::size_t at = der.find(std::string("\x16") + char(strlen(text)) + text);
            ASSERT_NE(at, std::string::npos);
            der[at] = tag;
        }
        std::string b64 = str::base64::Encode(der), pem = "-----BEGIN CERTIFICATE-----\n";
        for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
        pem += "-----END CERTIFICATE-----\n";
        Cert cert = x509::Decode(pem);
        EXPECT_EQ(cert.Subject(), "/CN=odd.test");
        for (auto [epoch, read] : {std::pair(c.before_epoch, &Cert::GetNotBefore), std::pair(c.after_epoch, &Cert::GetNotAfter)}) {
            if (epoch == -1)
                EXPECT_EQ(ErrorOf([&] { (cert.*read)(); }).substr(0, 14), "crypto/decode/");
            else
                EXPECT_EQ(long((cert.*read)()), epoch);
        }
    }
}

TEST(CryptoRequest, VerifiedAndReadByOpenssl) {
    TempDir dir;
    Request request(2048);
    request.AddToSubject("CN", "req.test").AddToSubject("C", "NL").AddToSubject("CN", "www.req.test");
    request.AddToExtensions("subjectAltName", "DNS:www.req.test").AddToExtensions("keyUsage", "digitalSignature");
    EXPECT_EQ(request.GetSubject(), (StringMap{{"C", "NL"}, {"CN", "www.req.test"}}));
    const std::string pem = x509::Encode(request);
    EXPECT_EQ(x509::Encode(request), pem);
    WriteFile(dir / "req.pem", pem);
    Output verify = Shell("openssl req -verify -noout -in " + dir / "req.pem");
    EXPECT_EQ(verify.status, 0) << verify.text;
    EXPECT_NE(verify.text.find("verify OK"), std::string::npos) << verify.text;
    Output text = Shell("openssl req -text -noout -in " + dir / "req.pem");
    EXPECT_NE(text.text.find("Subject: C = NL, CN = www.req.test"), std::string::npos) << text.text;
    EXPECT_NE(text.text.find("DNS:www.req.test"), std::string::npos);
    EXPECT_NE(text.text.find("Version: 1 (0x0)"), std::string::npos);
    EXPECT_EQ(request.GetExtensions(),
              (StringMap{{"keyUsage", "Digital Signature"}, {"subjectAltName", "DNS:www.req.test"}}));
    testutil::ExpectAssert([&] { request.AddToSubject("O", "x"); }, "add subject for signed certificate",
                           "vuxcrypto_unix");

    // And the other way: a request made by openssl.
    ASSERT_EQ(Shell("openssl req -new -newkey rsa:1024 -nodes -keyout " + dir / "k.pem" + " -out " + dir / "r2.pem" +
                  " -subj '/O=Peer Org/CN=peer.test' -addext 'basicConstraints=CA:FALSE'")
                  .status,
              0);
    Request theirs = x509::DecodeRequest(ReadFile(dir / "r2.pem"));
    EXPECT_EQ(theirs.GetSubject(), (StringMap{{"CN", "peer.test"}, {"O", "Peer Org"}}));
    EXPECT_EQ(theirs.GetExtensions(), (StringMap{{"basicConstraints", "CA:FALSE"}}));
    EXPECT_EQ(x509::Encode(theirs), ReadFile(dir / "r2.pem"));
}

TEST(CryptoPkcs12, OpensWithOpensslAndEmptyPassword) {
    TempDir dir;
    SelfSignCert cert = MakeCert(false);
    WriteFile(dir / "both.p12", pkcs12::Encode(cert, cert.key()));
    WriteFile(dir / "cert.p12", pkcs12::Encode(cert));
    Output both = Shell("openssl pkcs12 -in " + dir / "both.p12" + " -passin pass: -nodes");
    ASSERT_EQ(both.status, 0) << both.text;
    EXPECT_NE(both.text.find(x509::Encode(cert)), std::string::npos) << both.text;
    std::size_t key_at = both.text.find("-----BEGIN PRIVATE KEY-----");
    ASSERT_NE(key_at, std::string::npos);
    RsaPrivateKey key = pem_private::Decode(both.text.substr(key_at));
    EXPECT_EQ(pem_private::Encode(key), pem_private::Encode(cert.key()));
    Output only = Shell("openssl pkcs12 -in " + dir / "cert.p12" + " -passin pass: -nodes");
    ASSERT_EQ(only.status, 0) << only.text;
    EXPECT_NE(only.text.find(x509::Encode(cert)), std::string::npos);
    EXPECT_EQ(only.text.find("PRIVATE KEY"), std::string::npos);
    testutil::ExpectAssert([&] { pkcs12::Encode(SelfSignCert(1024)); }, "certificate in not signed", "vuxcrypto_unix");
}

TEST(CryptoDecode, BadInputIsAClearError) {
    TempDir dir;
    ASSERT_EQ(Shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + dir / "ec.pem").status, 0);
    ASSERT_EQ(Shell("openssl pkey -pubout -in " + dir / "ec.pem" + " -out " + dir / "ecpub.pem").status, 0);
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -aes128 -pass pass:secret -pkeyopt rsa_keygen_bits:1024 -out " +
                  dir / "enc.pem").status,
              0);
    const std::string key = pem_private::Encode(Key2048()), pub = pem_public::Encode(Key2048());
    const std::string cert = x509::Encode(MakeCert(false)), req = x509::Encode(Request(1024));
    struct Case {
        std::string what, text;
    } cases[] = {
        {"empty", ""},
        {"garbage", "not a PEM at all \x01\x02\xff"},
        {"truncated key", key.substr(0, key.size() / 2)},
        {"truncated public", pub.substr(0, pub.size() - 40)},
        {"truncated cert", cert.substr(0, cert.size() - 100)},
        {"truncated request", req.substr(0, req.size() - 100)},
        {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
        {"EC private key", ReadFile(dir / "ec.pem")},
        {"EC public key", ReadFile(dir / "ecpub.pem")},
        {"encrypted key", ReadFile(dir / "enc.pem")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct Decoder {
            const char* kind;
            const char* format;
            std::function<void(const std::string&)> decode;
        } decoders[] = {
            {"public", "pem", [](const std::string& t) { pem_public::Decode(t); }},
            {"private", "pem", [](const std::string& t) { pem_private::Decode(t); }},
            {"cert", "x509", [](const std::string& t) { x509::Decode(t); }},
            {"request", "x509", [](const std::string& t) { x509::DecodeRequest(t); }},
        };
        for (const Decoder& d : decoders) {
            SCOPED_TRACE(d.kind);
            auto e = testutil::Catch<vux_err::Error>([&] { d.decode(c.text); });
            EXPECT_EQ(e.type() + "/" + e.object(), "crypto/decode");
            EXPECT_FALSE(e.value().empty());
            EXPECT_EQ(Param(e, "format"), d.format);
            EXPECT_EQ(Param(e, "type"), d.kind);
        }
    }
    // Each good text is the wrong kind for the other decoders.
    EXPECT_EQ(ErrorOf([&] { pem_public::Decode(key); }).substr(0, 14), "crypto/decode/");
    EXPECT_EQ(ErrorOf([&] { pem_private::Decode(pub); }).substr(0, 14), "crypto/decode/");
    EXPECT_EQ(ErrorOf([&] { pem_private::Decode(cert); }).substr(0, 14), "crypto/decode/");
    EXPECT_EQ(ErrorOf([&] { x509::Decode(req); }).substr(0, 14), "crypto/decode/");
    EXPECT_EQ(ErrorOf([&] { x509::DecodeRequest(cert); }).substr(0, 14), "crypto/decode/");
    EXPECT_EQ(ErrorOf([&] { x509::Decode(key); }).substr(0, 14), "crypto/decode/");
}

TEST(CryptoDummy, EveryUseAsserts) {
    RsaPrivateKey none;
    Cert moved;
    Cert from = x509::Decode(x509::Encode(MakeCert(false)));
    moved = std::move(from);
    SelfSignCert self;
    Request request;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"get size of dummy key pair", [&] { none.size(); }},
        {"get sigsize of dummy key pair", [&] { none.sigsize(); }},
        {"get sigsize of dummy key pair", [&] { RsaPrivateKey(std::size_t(-1)).sigsize(); }},
        {"encode dummy key", [&] { pem_public::Encode(none); }},
        {"encode dummy key", [&] { pem_private::Encode(none); }},
        {"encode dummy key", [&] { ssh_public::Encode(none); }},
        {"crypt by dummy key", [&] { crypt::Crypt(none, "x"); }},
        {"decrypt by dummy key", [&] { crypt::Decrypt(none, "x"); }},
        {"calculate signature by dummy key", [&] { sign::Calculate(none, "x"); }},
        {"verify by dummy key", [&] { sign::Verify(none, "x", "y"); }},
        {"get rsa of dummy key pair", [&] { moved.VerifyPrivateKey(none); }},
        {"encode dummy certificate", [&] { x509::Encode(from); }},
        {"encode dummy certificate", [&] { pkcs12::Encode(self); }},
        {"verify dummy certificate", [&] { from.Verify(Key2048()); }},
        {"get issuer from dummy certificate", [&] { from.Issuer(); }},
        {"get subject from dummy certificate", [&] { from.Subject(); }},
        {"get subject for dummy certificate", [&] { from.GetSubject(); }},
        {"get keys from dummy certificate", [&] { self.key(); }},
        {"set date for dummy certificate", [&] { self.SetNotAfter(1); }},
        {"add subject for dummy certificate", [&] { self.AddToSubject("CN", "x"); }},
        {"add extensions for dummy certificate", [&] { self.AddToExtensions("keyUsage", "critical"); }},
        {"try to sign dummy certificate", [&] { self.Sign(); }},
        {"encode dummy certificate", [&] { x509::Encode(request); }},
    };
    for (const auto& [text, use] : cases) {
        SCOPED_TRACE(text);
        testutil::ExpectAssert(use, text, "vuxcrypto_unix");
    }
    EXPECT_EQ(moved.Subject(), "/C=DE/CN=example.test/O=Gr\\xC3\\xBC\\xC3\\x9Fe GmbH");
    // An empty certificate is no dummy: it reads as empty and unset.
    Cert empty;
    EXPECT_EQ(empty.Subject(), "");
    EXPECT_TRUE(empty.GetExtensions().empty());
    EXPECT_EQ(empty.GetNotBefore().year(), 1900);
}

TEST(CryptoThreads, SignVerifyAndCertifyAtOnce) {
    Init();
    Init();
    const RsaPrivateKey shared(1024);
    const RsaPublicKey shared_pub = pem_public::Decode(pem_public::Encode(shared));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 4; ++i) {
                    std::string digest = Sha256("thread " + std::to_string(t) + " round " + std::to_string(i));
                    std::string signature = sign::Calculate(shared, digest);
                    if (!sign::Verify(shared_pub, digest, signature)) ++failures;
                    if (crypt::Decrypt(shared, crypt::Crypt(shared_pub, digest)) != digest) ++failures;
                }
                SelfSignCert cert(1024);
                cert.AddToSubject("CN", "thread" + std::to_string(t)).AddToExtensions("keyUsage", "keyCertSign").Sign();
                Cert back = x509::Decode(x509::Encode(cert));
                if (!back.Verify(cert.key()) || back.GetSubject()["CN"] != "thread" + std::to_string(t)) ++failures;
                if (x509::DecodeRequest(x509::Encode(Request(1024).AddToSubject("CN", "r"))).GetSubject()["CN"] != "r")
                    ++failures;
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CryptoTool, MakesWhatOpensslAccepts) {
    TempDir dir;
    const std::string vux = VUX_TOOL;
    ASSERT_EQ(Shell(vux + " crypto key --bits 1024 > " + dir / "key.pem").status, 0);
    EXPECT_EQ(Shell("openssl pkey -check -noout -in " + dir / "key.pem").status, 0);
    Output ssh = Shell(vux + " crypto ssh-pub " + dir / "key.pem");
    chmod((dir / "key.pem").c_str(), 0600);
    EXPECT_EQ(ssh.text.substr(0, ssh.text.find('\n')),
              Shell("ssh-keygen -y -f " + dir / "key.pem" + " | cut -d' ' -f1,2").text.substr(0, ssh.text.find('\n')));
    ASSERT_EQ(Shell(vux + " crypto cert --bits 1024 --key-out " + dir / "ck.pem" + " --days 30 --subject CN=tool.test" +
                  " --subject O=Tool --ext basicConstraints=CA:TRUE > " + dir / "cert.pem")
                  .status,
              0);
    Output text = Shell("openssl x509 -noout -subject -in " + dir / "cert.pem");
    EXPECT_EQ(text.text, "subject=CN = tool.test, O = Tool\n");
    Output verify = Shell(vux + " crypto verify " + dir / "cert.pem" + " " + dir / "ck.pem");
    EXPECT_EQ(verify.status, 0) << verify.text;
    EXPECT_EQ(Shell(vux + " crypto verify " + dir / "cert.pem" + " " + dir / "key.pem").status, 1);
    ASSERT_EQ(Shell(vux + " crypto req --bits 1024 --subject CN=req.tool > " + dir / "req.pem").status, 0);
    EXPECT_EQ(Shell("openssl req -verify -noout -in " + dir / "req.pem").status, 0);
    ASSERT_EQ(Shell(vux + " crypto p12 " + dir / "cert.pem" + " " + dir / "ck.pem" + " > " + dir / "b.p12").status, 0);
    EXPECT_EQ(Shell("openssl pkcs12 -in " + dir / "b.p12" + " -passin pass: -nodes -nocerts").status, 0);
    Output bad = Shell(vux + " crypto verify " + dir / "key.pem" + " " + dir / "key.pem");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.text.find("object=\"decode\""), std::string::npos) << bad.text;
}

TEST(CryptoInit, RunsInsideTheLibrarysOneTimeSetUp) {
    // HTTP and SSH clients call it from vux_thread::Init, whose lock is then held.
    vux_thread::Init([] { Init(); });
    Init();
    EXPECT_EQ(RsaPrivateKey(1024).sigsize(), 128u);
}
