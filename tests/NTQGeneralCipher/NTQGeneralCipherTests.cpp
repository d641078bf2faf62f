// Digest, Base64 and cipher class.
#include "NTQGeneralCipher/NTQGeneralCipher.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Read by the no-legacy test to copy this process's environment into the child's, leaving out
// OPENSSL_MODULES and OPENSSL_CONF and then adding its own values.
extern char **environ;

namespace {

using Bytes = NTQGeneralCipher::Bytes;

// Copies every char of the text as one byte, zero bytes included, because the range runs over
// text.size() and not up to the first terminator.
Bytes BytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Turns each pair of hex digits into one byte, so "4aee" gives {0x4a, 0xee}. An odd last digit is
// dropped by the i + 1 < size test, and a non-hex pair throws from std::stoi.
Bytes BytesOfHex(const std::string &hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The bytes of a hex digest up to, not including, the first zero byte: the raw form.
std::string RawFormOfHex(const std::string &hex)
{
    std::string raw;
    for (const std::uint8_t byte : BytesOfHex(hex)) {
        // This cut is how a digest handed back as a zero-terminated string is expected to look:
        // hex "08521600..." gives the three bytes 08 52 16, and a digest that starts with 00 gives
        // an empty string.
        if (byte == 0) {
            break;
        }
        raw.push_back(static_cast<char>(byte));
    }
    return raw;
}

// One row per digest scheme. The expected digests are kept as lowercase hex so that the hex form
// can be compared directly and the raw form can be compared through RawFormOfHex.
struct Scheme {
    // The scheme argument passed to the hash calls; the tests treat only 1 to 4 as valid.
    int number;
    // The digest length in bytes that the string and file calls insist on (20, 20, 16 and 32
    // here); hashData takes no length.
    int length;
    const char *abc; // digest of "abc"
    const char *empty; // digest of no bytes
};

// FIPS 180, RFC 1321 and the RIPEMD-160 authors' test vectors.
const Scheme kSchemes[] = {
    {1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {2, 20, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {3, 16, "900150983cd24fb0d6963f7d28e17f72", "d41d8cd98f00b204e9800998ecf8427e"},
    {4, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
};

// A private folder for one test's files, removed with everything in it.
class TempFolder {
public:
    // Uses TMPDIR when it is set and not empty, else /tmp. mkdtemp rewrites the six X's in place,
    // so the pattern is copied into a writable, zero-terminated buffer. On failure path_ stays
    // empty, which each test checks before going on.
    TempFolder()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ntq-cipher-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            path_ = buffer.data();
        }
    }
    // An empty path_ means mkdtemp failed, so nothing is removed. Otherwise the shell's rm -rf
    // also takes away files the tests left with mode 0, since removing an entry depends on the
    // folder's permissions and not the file's.
    ~TempFolder()
    {
        if (!path_.empty()) {
            std::system(("rm -rf '" + path_ + "'").c_str());
        }
    }
    const std::string &path() const { return path_; }
    // Joins the name under the folder without any checks, so a name may hold any bytes except '/'
    // and zero.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Creates or truncates the file. A failing ASSERT_TRUE inside a void helper returns only from the
// helper, so the calling test keeps running with a missing or short file.
void WriteFile(const std::string &path, const Bytes &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(contents.data()), static_cast<std::streamsize>(contents.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Reads the whole file as bytes; a file that cannot be opened gives empty bytes, not an error.
Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pseudo-random bytes with plenty of zero bytes among them.
Bytes TestBytes(size_t length, unsigned seed)
{
    // A fixed seed makes the contents the same on every run. Each index with i % 7 == 3 is forced
    // to zero, so 11 bytes have zeros at indexes 3 and 10. The other bytes keep the low 8 bits of
    // the generator's output.
    std::mt19937 generator(seed);
    Bytes bytes(length);
    for (size_t i = 0; i < length; i++) {
        bytes[i] = (i % 7 == 3) ? 0 : static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

bool HaveOpenSSLTool()
{
    // True only when the shell runs `openssl version` with exit status 0; all of its output is
    // thrown away.
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

} // namespace

// ---- Digests: known answers ----

TEST(NTQGeneralCipherDigest, KnownAnswersHexForm)
{
    // Each scheme goes through both text entry points; false as the fourth argument asks for the
    // whole lowercase hex digest.
    for (const Scheme &s : kSchemes) {
        // Puts the scheme number into any failure message raised inside the loop.
        SCOPED_TRACE(s.number);
        EXPECT_EQ(NTQGeneralCipher::hashString("abc", s.number, s.length, false), s.abc);
        EXPECT_EQ(NTQGeneralCipher::hashString("", s.number, s.length, false), s.empty);
        EXPECT_EQ(NTQGeneralCipher::hashRawCString("abc", s.number, s.length, false), s.abc);
        EXPECT_EQ(NTQGeneralCipher::hashRawCString("", s.number, s.length, false), s.empty);
    }
}

TEST(NTQGeneralCipherDigest, KnownAnswersRawForm)
{
    for (const Scheme &s : kSchemes) {
        SCOPED_TRACE(s.number);
        // Leaving out the fourth argument gives the raw form, the same result as passing true on
        // the next line.
        EXPECT_EQ(NTQGeneralCipher::hashString("abc", s.number, s.length), RawFormOfHex(s.abc));
        EXPECT_EQ(NTQGeneralCipher::hashString("abc", s.number, s.length, true), RawFormOfHex(s.abc));
        EXPECT_EQ(NTQGeneralCipher::hashRawCString("abc", s.number, s.length), RawFormOfHex(s.abc));
        EXPECT_EQ(NTQGeneralCipher::hashRawCString("", s.number, s.length), RawFormOfHex(s.empty));
    }
    // The SHA-256 of "abc" holds a zero byte at position 29 (...f2 00 15 ad): its raw form
    // stops there; the other "abc" digests hold none and come whole.
    EXPECT_EQ(NTQGeneralCipher::hashString("abc", 1, 20)->size(), 20u);
    EXPECT_EQ(NTQGeneralCipher::hashString("abc", 2, 20)->size(), 20u);
    EXPECT_EQ(NTQGeneralCipher::hashString("abc", 3, 16)->size(), 16u);
    EXPECT_EQ(NTQGeneralCipher::hashString("abc", 4, 32)->size(), 29u);
}

TEST(NTQGeneralCipherDigest, ByteBufferDigest)
{
    for (const Scheme &s : kSchemes) {
        SCOPED_TRACE(s.number);
        // hashData returns the full digest bytes, so it compares with every byte of the hex
        // vector, with no cut at zero.
        EXPECT_EQ(NTQGeneralCipher::hashData(BytesOf("abc"), s.number), BytesOfHex(s.abc));
        EXPECT_EQ(NTQGeneralCipher::hashData(Bytes(), s.number), BytesOfHex(s.empty));
    }
    EXPECT_EQ(NTQGeneralCipher::hashData(BytesOf("abc"), 3)->size(), 16u);
    EXPECT_EQ(NTQGeneralCipher::hashData(BytesOf("abc"), 4)->size(), 32u);
    // Zero bytes inside the buffer are digested like any other.
    const Bytes withZero = {'a', 0, 'b'};
    // If {'a', 0, 'b'} were read as a zero-terminated string it would digest like "a"; the
    // inequality shows the whole buffer is digested.
    EXPECT_NE(NTQGeneralCipher::hashData(withZero, 1), NTQGeneralCipher::hashData(BytesOf("a"), 1));
    // Scheme numbers outside 1 to 4 give an empty optional for the buffer call too.
    EXPECT_FALSE(NTQGeneralCipher::hashData(BytesOf("abc"), 0));
    EXPECT_FALSE(NTQGeneralCipher::hashData(BytesOf("abc"), 5));
    EXPECT_FALSE(NTQGeneralCipher::hashData(BytesOf("abc"), -1));
}

TEST(NTQGeneralCipherDigest, SchemeOutsideOneToFourGivesNone)
{
    // Every pairing of a bad scheme with any length gives none, in both forms and through both
    // entry points.
    for (const int scheme : {0, 5, -1, 100}) {
        for (const int length : {16, 20, 32}) {
            EXPECT_FALSE(NTQGeneralCipher::hashString("abc", scheme, length));
            EXPECT_FALSE(NTQGeneralCipher::hashString("abc", scheme, length, false));
            EXPECT_FALSE(NTQGeneralCipher::hashRawCString("abc", scheme, length));
            EXPECT_FALSE(NTQGeneralCipher::hashRawCString("abc", scheme, length, false));
        }
    }
}

TEST(NTQGeneralCipherDigest, LengthMustBeTheSchemesOwn)
{
    // The length must be exactly the scheme's own: 16 for scheme 1, 20 for scheme 3, zero,
    // negative and 64 are all refused.
    EXPECT_FALSE(NTQGeneralCipher::hashString("abc", 1, 16));
    EXPECT_FALSE(NTQGeneralCipher::hashString("abc", 3, 20));
    EXPECT_FALSE(NTQGeneralCipher::hashString("abc", 4, 20, false));
    EXPECT_FALSE(NTQGeneralCipher::hashRawCString("abc", 2, 32, false));
    EXPECT_FALSE(NTQGeneralCipher::hashRawCString("abc", 1, 0));
    EXPECT_FALSE(NTQGeneralCipher::hashRawCString("abc", 1, -20));
    EXPECT_FALSE(NTQGeneralCipher::hashRawCString("abc", 1, 64));
    for (const Scheme &s : kSchemes) {
        for (const int length : {0, 16, 20, 32, 64}) {
            // has_value is true only where length equals s.length. Scheme 3, for example, accepts
            // 16 alone out of 0, 16, 20, 32 and 64.
            EXPECT_EQ(NTQGeneralCipher::hashString("abc", s.number, length, false).has_value(), length == s.length)
                << s.number << " " << length;
        }
    }
}

TEST(NTQGeneralCipherDigest, NullByteStringGivesNone)
{
    // A null pointer gives none in both forms instead of being read.
    EXPECT_FALSE(NTQGeneralCipher::hashRawCString(nullptr, 1, 20));
    EXPECT_FALSE(NTQGeneralCipher::hashRawCString(nullptr, 1, 20, false));
}

// Inputs (found by search) whose digests hold a zero byte part-way, or begin with one.
TEST(NTQGeneralCipherDigest, RawFormEndsAtFirstZeroByte)
{
    // rawLength is the index of the digest's first zero byte. For hex "08521600..." the zero is
    // the fourth byte, so rawLength is 3; a leading 00 gives 0.
    struct Case {
        int scheme, length;
        const char *input;
        const char *hex;
        size_t rawLength;
    };
    // Each scheme appears twice: once with a zero byte part-way through its digest and once with a
    // zero as the very first byte.
    const Case cases[] = {
        {1, 20, "halvane-14", "08521600dc1f89bb33a5037ca5527a99e136cab0", 3},
        {2, 20, "halvane-15", "24cd9f97790010e3e05c7b78acec311ac2f0d045", 5},
        {3, 16, "halvane-36", "f66b69562632e984fb150054c3a8bfce", 10},
        {4, 32, "halvane-115", "bbdefceb909e8faff700a1b79a8461da30bcb0c33f295826973d464a0681d3d5", 9},
        {1, 20, "halvane-0", "000b8b88e6b11431334d58822e5f8baf4fd63412", 0},
        {2, 20, "halvane-237", "0046bd61e5b39f4bc80f11ba5356b3b9034c27fb", 0},
        {3, 16, "halvane-441", "00aa007768aea4e1fe5bc087b85f79e1", 0},
        {4, 32, "halvane-69", "00b61a3a54537612032b8b95686bc39eaa67f7e85da76ff11bd9da964baabe14", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        // The hex form always covers the whole digest.
        EXPECT_EQ(NTQGeneralCipher::hashString(c.input, c.scheme, c.length, false), c.hex);
        EXPECT_EQ(NTQGeneralCipher::hashRawCString(c.input, c.scheme, c.length, false), c.hex);
        // The raw form is still a value when the cut leaves nothing, so ASSERT_TRUE holds for the
        // leading-zero rows.
        const std::optional<std::string> raw = NTQGeneralCipher::hashString(c.input, c.scheme, c.length);
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->size(), c.rawLength);
        EXPECT_EQ(*raw, RawFormOfHex(c.hex));
        // Both text entry points cut at the same place.
        EXPECT_EQ(NTQGeneralCipher::hashRawCString(c.input, c.scheme, c.length), raw);
        // The byte-buffer digest is never cut.
        EXPECT_EQ(NTQGeneralCipher::hashData(BytesOf(c.input), c.scheme), BytesOfHex(c.hex));
    }
}

// A text's UTF-8 form: Latin 1 characters U+0080-U+00FF become two bytes.
TEST(NTQGeneralCipherDigest, TextDigestUsesUTF8FormOfLatin1Text)
{
    const std::string text = "S\xE9" "curit\xE9"; // "Sécurité" in Latin 1
    const char *utf8 = "S\xC3\xA9" "curit\xC3\xA9";
    // Holds for every scheme in both the hex and the raw form.
    for (const Scheme &s : kSchemes) {
        EXPECT_EQ(NTQGeneralCipher::hashString(text, s.number, s.length, false),
                  NTQGeneralCipher::hashRawCString(utf8, s.number, s.length, false));
        EXPECT_EQ(NTQGeneralCipher::hashString(text, s.number, s.length),
                  NTQGeneralCipher::hashRawCString(utf8, s.number, s.length));
    }
    // The same hex appears as the key for the Latin 1 seed in PinnedKeyAndVector, because that key
    // is this MD5 in raw form.
    EXPECT_EQ(NTQGeneralCipher::hashString(text, 3, 16, false), "f02018cc439439febf7352a32684805b");
    // The UTF-8 form read as a zero-terminated string ends at U+0000.
    EXPECT_EQ(NTQGeneralCipher::hashString(std::string("ab\0cd", 5), 1, 20, false),
              NTQGeneralCipher::hashString("ab", 1, 20, false));
}

// ---- File digest ----

TEST(NTQGeneralCipherFile, EqualsBufferDigestOverSizes)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // Increments once per size, so each file gets different contents.
    unsigned seed = 1;
    // Sizes sit on and either side of 256 and 65536, along with an empty file, so both whole and
    // partial reads through the file are exercised.
    for (const size_t size : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(257), size_t(512),
                              size_t(65536), size_t(65537), size_t(100000)}) {
        SCOPED_TRACE(size);
        const Bytes contents = TestBytes(size, seed++);
        const std::string path = folder.file("file-" + std::to_string(size));
        WriteFile(path, contents);
        for (const Scheme &s : kSchemes) {
            SCOPED_TRACE(s.number);
            // The in-memory digest of the same bytes is the reference; hexStringWithData turns it
            // into the hex text the file call must give.
            const std::optional<Bytes> expected = NTQGeneralCipher::hashData(contents, s.number);
            ASSERT_TRUE(expected);
            const std::string hex = NTQGeneralCipher::hexStringWithData(*expected);
            // Every file result is checked in three ways: hex, the default raw form and an
            // explicit true.
            EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(path, s.number, s.length, false), hex);
            EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(path, s.number, s.length), RawFormOfHex(hex));
            EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(path, s.number, s.length, true), RawFormOfHex(hex));
        }
    }
}

TEST(NTQGeneralCipherFile, KnownAnswersAndRawForm)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string abc = folder.file("abc");
    const std::string empty = folder.file("empty");
    WriteFile(abc, BytesOf("abc"));
    WriteFile(empty, Bytes());
    for (const Scheme &s : kSchemes) {
        // Files holding "abc" and nothing give the same known answers as the text calls.
        EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(abc, s.number, s.length, false), s.abc);
        EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(empty, s.number, s.length, false), s.empty);
    }
    // The application's call: scheme 1, length 20, raw form, cut at a zero byte.
    const std::string cut = folder.file("cut");
    WriteFile(cut, BytesOf("halvane-14"));
    // That input's SHA-1 begins 08 52 16 00 (see the table in RawFormEndsAtFirstZeroByte), so the
    // raw form is three bytes long.
    EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(cut, 1, 20), std::string("\x08\x52\x16"));
    const std::string leadingZero = folder.file("leading-zero");
    WriteFile(leadingZero, BytesOf("halvane-0"));
    // A digest that begins with zero gives an empty string, which is a value and not none.
    EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(leadingZero, 1, 20), std::string());
}

TEST(NTQGeneralCipherFile, Failures)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("abc");
    WriteFile(path, BytesOf("abc"));
    // A missing file gives none in both forms.
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(folder.file("missing"), 1, 20));
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(folder.file("missing"), 1, 20, false));
    // An empty path gives none.
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile("", 1, 20));
    // A path with a zero byte in it, followed by 'x', gives none rather than opening the file
    // named by the bytes before the zero.
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(path + std::string("\0x", 2), 1, 20));
    // The scheme and length rules of the text calls apply to files as well.
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(path, 0, 20));
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(path, 5, 20));
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(path, 1, 16));
    EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(path, 3, 20, false));
    // An unreadable file (only meaningful when not running as root).
    const std::string locked = folder.file("locked");
    WriteFile(locked, BytesOf("abc"));
    // Mode 0 takes away every permission. Root reads the file anyway, so the check runs only when
    // the effective uid is not 0.
    chmod(locked.c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_FALSE(NTQGeneralCipher::hashContenstOfFile(locked, 1, 20));
    }
    // A folder opens but every read fails: the digest covers the no bytes read before.
    EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(folder.path(), 1, 20, false), kSchemes[0].empty);
}

TEST(NTQGeneralCipherFile, PathIsFileSystemBytes)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // The name holds UTF-8 for é and a lone 0xFF byte, which is not valid UTF-8, so the test
    // passes only if the path's bytes reach the file system unchanged.
    const std::string path = folder.file("caf\xC3\xA9 \xFF name"); // any bytes but '/' and zero
    WriteFile(path, BytesOf("abc"));
    EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(path, 1, 20, false), kSchemes[0].abc);
    // stringWithRawCString keeps those bytes as they are, so its result opens the same file.
    EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(NTQGeneralCipher::stringWithRawCString(path.c_str()), 1, 20, false),
              kSchemes[0].abc);
}

// The digest streams: a 128 MiB file (sparse, so it costs no disk) leaves the peak resident
// size where it was.
TEST(NTQGeneralCipherFile, MemoryStaysFlat)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.file("sparse");
    // O_TRUNC and ftruncate to 128 << 20 = 134217728 bytes make a file that reads as zero bytes
    // and has no data blocks written.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 128L << 20), 0);
    close(fd);
    // Warm up everything the call itself needs (the library context, code pages).
    ASSERT_TRUE(NTQGeneralCipher::hashContenstOfFile(folder.file("sparse"), 3, 16));
    rusage before{};
    // ru_maxrss is the peak resident size, which Linux reports in KiB.
    getrusage(RUSAGE_SELF, &before);
    // The expected SHA-1 hex of the file's 128 MiB of zero bytes.
    EXPECT_EQ(NTQGeneralCipher::hashContenstOfFile(path, 1, 20, false), "ba713b819c1202dcb0d178df9d2b3222ba1bba44");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // A limit of 4 * 1024 KiB = 4 MiB is far below the 128 MiB that reading the whole file into
    // memory would add.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 4 * 1024) << "peak resident size grew (KiB)";
}

// ---- Base64 ----

TEST(NTQGeneralCipherBase64, RFC4648Vectors)
{
    const std::pair<const char *, const char *> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : vectors) {
        // Padding with '=' rounds up to groups of four: "f" gives "Zg==" and "fo" gives "Zm8=".
        EXPECT_EQ(NTQGeneralCipher::base64StringForData(BytesOf(plain)), encoded);
        EXPECT_EQ(NTQGeneralCipher::dataForBase64String(encoded), BytesOf(plain));
    }
    // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which checks that '+' and
    // '/' are used and not '-' and '_'.
    EXPECT_EQ(NTQGeneralCipher::base64StringForData({0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(NTQGeneralCipher::dataForBase64String("+/+/"), (Bytes{0xFB, 0xFF, 0xBF}));
}

TEST(NTQGeneralCipherBase64, RoundTripEveryLength)
{
    // Lengths 0 to 300 cover every remainder mod 3 many times, with zero bytes among the data.
    for (size_t length = 0; length <= 300; length++) {
        const Bytes bytes = TestBytes(length, static_cast<unsigned>(length) + 1000);
        const std::optional<std::string> text = NTQGeneralCipher::base64StringForData(bytes);
        ASSERT_TRUE(text);
        // Four characters per started group of three bytes: length 4 gives (4 + 2) / 3 * 4 = 8,
        // and length 0 gives 0.
        EXPECT_EQ(text->size(), (length + 2) / 3 * 4);
        // No line breaks or spaces are added, even for the 400 characters that encode 300 bytes.
        EXPECT_EQ(text->find_first_of("\r\n "), std::string::npos);
        EXPECT_EQ(NTQGeneralCipher::dataForBase64String(*text), bytes) << length;
    }
}

TEST(NTQGeneralCipherBase64, RefusesAnythingOutsideTheAlphabet)
{
    // Refused: whitespace anywhere, padding that is missing, extra or in the wrong place, two
    // padded groups back to back, the URL alphabet's '-' and '_', and other punctuation.
    for (const char *bad : {"Zm9v\nYmFy", "Zm9vYmFy\n", "Zm9v\r\nYmFy", "Zm9v YmFy", " Zm9v", "Zm9v\tYmFy",
                            "Zg=", "Zg", "Z", "Zm9v=", "Z===", "=Zg=", "Zg==Zg==", "Zg==\n", "Zm9-", "Zm9_",
                            "Zm9v@", "Zm9v.", "Zm9v*"}) {
        EXPECT_FALSE(NTQGeneralCipher::dataForBase64String(bad)) << '"' << bad << '"';
    }
    // The explicit length keeps a trailing zero byte in the input, which must also be refused.
    EXPECT_FALSE(NTQGeneralCipher::dataForBase64String(std::string("Zm9v\0", 5)));
    // Bytes above 0x7F, here UTF-8 for é, are outside the alphabet.
    EXPECT_FALSE(NTQGeneralCipher::dataForBase64String("Zm9v\xC3\xA9"));
}

// ---- The four text operations, pinned ----

TEST(NTQGeneralCipherText, Definitions)
{
    // The result stops at the first zero byte, so "b\0c" ends after "b", while E9 and FF are
    // copied unchanged. Both null and empty give an empty string.
    EXPECT_EQ(NTQGeneralCipher::stringWithRawCString("a\xE9\xFF" "b\0c"), "a\xE9\xFF" "b");
    EXPECT_EQ(NTQGeneralCipher::stringWithRawCString(""), "");
    EXPECT_EQ(NTQGeneralCipher::stringWithRawCString(nullptr), "");
    // Two lowercase digits per byte, leading zeros kept.
    EXPECT_EQ(NTQGeneralCipher::hexStringWithData({0x00, 0x01, 0x7F, 0x80, 0xAB, 0xFF}), "00017f80abff");
    EXPECT_EQ(NTQGeneralCipher::hexStringWithData({}), "");
    const std::string raw = NTQGeneralCipher::rawCString("a\xE9\xFF");
    EXPECT_EQ(raw, "a\xE9\xFF");
    // Comparing 4 bytes covers the zero terminator behind the three data bytes of c_str().
    EXPECT_EQ(std::memcmp(raw.c_str(), "a\xE9\xFF", 4), 0); // bytes plus terminator
    // Read as a C string, the result of "ab\0cd" ends at the zero byte, after 2 bytes.
    EXPECT_EQ(std::strlen(NTQGeneralCipher::rawCString(std::string("ab\0cd", 5)).c_str()), 2u);
}

// encryptedDataUsingKey: bf-cbc, key = the key text's bytes zero-filled to 16, zero vector.
// Expected values made with `openssl enc -bf-cbc -provider legacy -provider default`.
TEST(NTQGeneralCipherText, EncryptedDataUsingKeyPinned)
{
    EXPECT_EQ(NTQGeneralCipher::encryptedDataUsingKey("abc", "key"),
              BytesOfHex("4aee09c42b064a0b"));
    // Even empty text gives one 8-byte block, which can only be padding.
    EXPECT_EQ(NTQGeneralCipher::encryptedDataUsingKey("", "key"), BytesOfHex("02556040c8e7c0bc"));
    // Key text longer than 16 bytes: only its first 16 count.
    EXPECT_EQ(NTQGeneralCipher::encryptedDataUsingKey("abc", "0123456789abcdefXYZ"),
              NTQGeneralCipher::encryptedDataUsingKey("abc", "0123456789abcdef"));
    // Key text ends at its first zero byte, and zero bytes behind it are the same as none.
    EXPECT_EQ(NTQGeneralCipher::encryptedDataUsingKey("abc", std::string("key\0zz", 6)),
              NTQGeneralCipher::encryptedDataUsingKey("abc", "key"));
    // The text's bytes are all encrypted, zero bytes included.
    EXPECT_EQ(NTQGeneralCipher::encryptedDataUsingKey(std::string("ab\0cdefgh", 9), "key")->size(), 16u);
}

// ---- Key and vector derivation ----

TEST(NTQGeneralCipherDerivation, PinnedKeyAndVector)
{
    // The seed with its expected 16-byte key and 8-byte vector, both in hex.
    struct Case {
        std::string seed;
        const char *key;
        const char *iv;
    };
    // In the empty-seed row the key is the MD5 of no bytes up to its zero (d4 1d 8c d9 8f),
    // followed by zero fill; the last row is cut after seven bytes in the same way.
    const Case cases[] = {
        {"Halvane", "2764982c1c76e1e3ce91165b225999e4", "430a309816bd4499"},
        {"S\xE9" "curit\xE9", "f02018cc439439febf7352a32684805b", "77ec805950ae8afd"},
        {"", "d41d8cd98f0000000000000000000000", "484a61e5071bb619"},
        {"seed-28", "9080aebd3c2f9c000000000000000000", "d826f2ead9d85d24"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        const std::unique_ptr<NTQGeneralCipher> cipher = NTQGeneralCipher::initWithPrimarySeed(c.seed);
        ASSERT_TRUE(cipher);
        // keyBuffer and ivBuffer return fixed-size arrays, which are copied into Bytes to be shown
        // as hex.
        EXPECT_EQ(NTQGeneralCipher::hexStringWithData(Bytes(cipher->keyBuffer().begin(), cipher->keyBuffer().end())),
                  c.key);
        EXPECT_EQ(NTQGeneralCipher::hexStringWithData(Bytes(cipher->ivBuffer().begin(), cipher->ivBuffer().end())),
                  c.iv);
    }
}

TEST(NTQGeneralCipherDerivation, KeyIsFirstDigestAndVectorIsThinnedSecond)
{
    const std::string seed = "Halvane";
    const std::unique_ptr<NTQGeneralCipher> cipher = NTQGeneralCipher::initWithPrimarySeed(seed);
    ASSERT_TRUE(cipher);
    // Key: the raw MD5 of the seed, zero-filled to 16 bytes.
    const std::string first = *NTQGeneralCipher::hashString(seed, 3, 16);
    std::array<std::uint8_t, 16> key{};
    std::copy(first.begin(), first.end(), key.begin());
    EXPECT_EQ(cipher->keyBuffer(), key);
    // Vector: even positions of the raw MD5 of the hex text of the seed encrypted under it.
    const std::string hex = NTQGeneralCipher::hexStringWithData(*NTQGeneralCipher::encryptedDataUsingKey(seed, first));
    // The raw MD5 of that hex text.
    const std::string second = *NTQGeneralCipher::hashRawCString(hex.c_str(), 3, 16);
    std::array<std::uint8_t, 8> iv{};
    // Takes bytes 0, 2, ..., 14 of a whole 16-byte digest into iv[0..7]. A digest cut short fills
    // fewer slots and leaves the rest at zero.
    for (size_t i = 0; i < second.size(); i += 2) {
        iv[i / 2] = static_cast<std::uint8_t>(second[i]);
    }
    EXPECT_EQ(cipher->ivBuffer(), iv);
}

// ---- Blowfish-CBC ----

TEST(NTQGeneralCipherBlowfish, LengthRules)
{
    const std::unique_ptr<NTQGeneralCipher> cipher = NTQGeneralCipher::initWithPrimarySeed("Halvane");
    ASSERT_TRUE(cipher);
    // Empty input gives empty output with no padding block, unlike encryptedDataUsingKey, which
    // gives 8 bytes for empty text.
    EXPECT_EQ(cipher->encryptData({}), Bytes());
    EXPECT_EQ(cipher->decryptData({}), Bytes());
    for (size_t length = 1; length <= 40; length++) {
        const Bytes plain = TestBytes(length, static_cast<unsigned>(length));
        const std::optional<Bytes> encrypted = cipher->encryptData(plain);
        ASSERT_TRUE(encrypted);
        // There is always at least one padding byte: 7 bytes give 8, 8 give 16, and 40 give 48.
        EXPECT_EQ(encrypted->size(), (length / 8 + 1) * 8) << length;
        EXPECT_EQ(cipher->decryptData(*encrypted), plain) << length;
        // Not whole blocks: none.
        Bytes cut = *encrypted;
        cut.pop_back();
        // With one byte taken off, the length is no longer a multiple of 8, so decryption gives
        // none.
        EXPECT_FALSE(cipher->decryptData(cut)) << length;
    }
    EXPECT_EQ(cipher->encryptData(Bytes(7, 'x'))->size(), 8u);
    EXPECT_EQ(cipher->encryptData(Bytes(8, 'x'))->size(), 16u);
    // Lengths 7 and 9 are not multiples of 8.
    EXPECT_FALSE(cipher->decryptData(Bytes(7, 0)));
    EXPECT_FALSE(cipher->decryptData(Bytes(9, 0)));
}

TEST(NTQGeneralCipherBlowfish, SameSeedAgreesOtherSeedDoesNot)
{
    const auto a = NTQGeneralCipher::initWithPrimarySeed("Halvane");
    const auto b = NTQGeneralCipher::initWithPrimarySeed("Halvane");
    // This seed differs from the other two by a single letter.
    const auto other = NTQGeneralCipher::initWithPrimarySeed("Halvand");
    ASSERT_TRUE(a && b && other);
    EXPECT_EQ(a->keyBuffer(), b->keyBuffer());
    EXPECT_EQ(a->ivBuffer(), b->ivBuffer());
    EXPECT_NE(a->keyBuffer(), other->keyBuffer());
    int none = 0;
    for (size_t length = 1; length <= 64; length++) {
        const Bytes plain = TestBytes(length, 77 + static_cast<unsigned>(length));
        const std::optional<Bytes> encrypted = a->encryptData(plain);
        ASSERT_TRUE(encrypted);
        EXPECT_EQ(b->encryptData(plain), encrypted);
        EXPECT_EQ(b->decryptData(*encrypted), plain);
        // Under the wrong key, decryption either fails its padding check and gives none, or gives
        // bytes that differ from the plaintext.
        const std::optional<Bytes> wrong = other->decryptData(*encrypted);
        if (!wrong) {
            none++;
        } else {
            EXPECT_NE(*wrong, plain);
        }
    }
    EXPECT_GT(none, 0); // most wrong-key decryptions fail the padding check
}

TEST(NTQGeneralCipherBlowfish, CopySharesKeyAndVector)
{
    const auto original = NTQGeneralCipher::initWithPrimarySeed("Halvane");
    ASSERT_TRUE(original);
    // copyWithZone returns a separate object (a different pointer) that holds the same key and
    // vector.
    const auto copy = original->copyWithZone();
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), original.get());
    EXPECT_EQ(copy->keyBuffer(), original->keyBuffer());
    EXPECT_EQ(copy->ivBuffer(), original->ivBuffer());
    const Bytes plain = BytesOf("copied objects encrypt alike");
    EXPECT_EQ(copy->encryptData(plain), original->encryptData(plain));
    // Ciphertext made by one object decrypts under the other.
    EXPECT_EQ(copy->decryptData(*original->encryptData(plain)), plain);
}

// Pinned ciphertext of the object made from "Halvane" (made with openssl enc -bf-cbc).
TEST(NTQGeneralCipherBlowfish, PinnedCiphertext)
{
    const auto cipher = NTQGeneralCipher::initWithPrimarySeed("Halvane");
    ASSERT_TRUE(cipher);
    // 43 bytes of plaintext give (43 / 8 + 1) * 8 = 48 bytes of ciphertext, which is 96 hex
    // digits.
    EXPECT_EQ(cipher->encryptData(BytesOf("The quick brown fox jumps over the lazy dog")),
              BytesOfHex("1f9dd4faa95f0763b158d2c63d0a80b49c375b2a7855ec5394b83f1405ba1a3c33ccfd8220918738199f9364c0e1f8e7"));
}

// The same key, vector and input through the openssl tool with the legacy provider.
TEST(NTQGeneralCipherBlowfish, MatchesOpenSSLTool)
{
    if (!HaveOpenSSLTool()) {
        // Without the tool the test is skipped, not failed.
        GTEST_SKIP() << "no openssl tool";
    }
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // The seeds include one in Latin 1 bytes, which the derivation must handle the same way.
    for (const std::string seed : {"Halvane", "S\xE9" "curit\xE9", "another seed"}) {
        const auto cipher = NTQGeneralCipher::initWithPrimarySeed(seed);
        ASSERT_TRUE(cipher);
        // The tool's -K and -iv take hex, so the key and vector are passed in their
        // hexStringWithData form.
        const std::string key =
            NTQGeneralCipher::hexStringWithData(Bytes(cipher->keyBuffer().begin(), cipher->keyBuffer().end()));
        const std::string iv =
            NTQGeneralCipher::hexStringWithData(Bytes(cipher->ivBuffer().begin(), cipher->ivBuffer().end()));
        // Lengths below, at and just above one 8-byte block, then many blocks.
        for (const size_t length : {size_t(1), size_t(7), size_t(8), size_t(9), size_t(64), size_t(1000)}) {
            SCOPED_TRACE(length);
            const Bytes plain = TestBytes(length, static_cast<unsigned>(length) * 3);
            WriteFile(folder.file("plain"), plain);
            // bf-cbc is loaded from the legacy provider, and default is named alongside it. Paths
            // are single-quoted because they come from TMPDIR.
            const std::string command = "openssl enc -bf-cbc -provider legacy -provider default -K " + key + " -iv " +
                                        iv + " -in '" + folder.file("plain") + "' -out '" + folder.file("out") +
                                        "' 2>/dev/null";
            // A nonzero status fails the test and prints the command.
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            const Bytes expected = ReadFile(folder.file("out"));
            EXPECT_EQ(cipher->encryptData(plain), expected);
            // Ciphertext from the tool must also decrypt back to the plaintext.
            EXPECT_EQ(cipher->decryptData(expected), plain);
        }
    }
}

// ---- Without the legacy provider ----

// The child side runs before the test framework starts when the variable is set: it checks
// that the class answers none (and does not crash) when OpenSSL cannot find the legacy
// provider, while the digests still work. Exit status 0 means every check held.
namespace {

int NoLegacyProviderChild()
{
    int failures = 0;
    // Counts each failed condition and names it on stderr, so a single run reports every failure
    // instead of stopping at the first.
    auto check = [&failures](bool ok, const char *what) {
        if (!ok) {
            std::fprintf(stderr, "no-legacy child: %s failed\n", what);
            failures++;
        }
    };
    // Both calls that need Blowfish give none.
    check(!NTQGeneralCipher::initWithPrimarySeed("Halvane"), "initWithPrimarySeed gives none");
    check(!NTQGeneralCipher::encryptedDataUsingKey("abc", "key"), "encryptedDataUsingKey gives none");
    // Digests and Base64 must still match the known answers without the provider.
    check(NTQGeneralCipher::hashString("abc", 1, 20, false) == std::string(kSchemes[0].abc), "SHA-1 still works");
    check(NTQGeneralCipher::hashString("abc", 3, 16, false) == std::string(kSchemes[2].abc), "MD5 still works");
    check(NTQGeneralCipher::hashString("abc", 4, 32, false) == std::string(kSchemes[3].abc), "SHA-256 still works");
    check(NTQGeneralCipher::dataForBase64String("Zm9v") == BytesOf("foo"), "Base64 still works");
    std::printf("no-legacy child: %d failure(s)\n", failures);
    // The exit status is 0 only when every check held.
    return failures == 0 ? 0 : 1;
}

// Runs during static initialisation, before main and so before the test framework starts. In the
// child, where the variable is set, it runs the checks and leaves through _Exit, which skips the
// test run, static destructors and stdio flushing.
const bool kNoLegacyChildRan = [] {
    if (std::getenv("NTQ_CIPHER_NO_LEGACY_CHILD") != nullptr) {
        std::fflush(stdout);
        // _Exit does not flush, so stdout is flushed first. Status 0 needs both a clean child run
        // and a successful final flush of every stream.
        std::_Exit(NoLegacyProviderChild() == 0 && std::fflush(nullptr) == 0 ? 0 : 1);
    }
    // In the normal test process nothing happens beyond storing false.
    return false;
}();

} // namespace

TEST(NTQGeneralCipherNoLegacy, CipherGivesNoneWhenProviderMissing)
{
    (void)kNoLegacyChildRan;
    TempFolder folder; // an empty modules folder: no legacy.so to load
    ASSERT_FALSE(folder.path().empty());
    std::vector<std::string> variables;
    // The prefix lengths 16 and 13 are the lengths of "OPENSSL_MODULES=" and "OPENSSL_CONF=", '='
    // included, so only those exact variables are dropped.
    for (char **e = environ; *e != nullptr; e++) {
        if (std::strncmp(*e, "OPENSSL_MODULES=", 16) != 0 && std::strncmp(*e, "OPENSSL_CONF=", 13) != 0) {
            variables.emplace_back(*e);
        }
    }
    // Pointing OPENSSL_MODULES at the empty folder leaves no module for the legacy provider to
    // load from.
    variables.push_back("OPENSSL_MODULES=" + folder.path());
    variables.push_back("NTQ_CIPHER_NO_LEGACY_CHILD=1");
    std::vector<char *> envp;
    // envp points into the strings in variables, so variables must not change size between here
    // and execve.
    for (std::string &v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    // A writable array, because execve takes char * arguments.
    char arg0[] = "ntq_general_cipher_tests";
    char *argv[] = {arg0, nullptr};
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Re-runs this same test binary through Linux's /proc/self/exe. If execve fails, the child
        // exits with 127 without running any test code.
        execve("/proc/self/exe", argv, envp.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here, printing the raw status.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
