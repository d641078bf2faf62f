// Digest, Base64 and cipher class.
//
// Class operations (static members) digest texts, zero-terminated byte strings, byte buffers
// and files under four numbered schemes and convert byte buffers to and from Base64. Instance
// operations encrypt and decrypt byte buffers with Blowfish-CBC under a 16-byte key and an
// 8-byte vector that initWithPrimarySeed derives from a seed text.
//
//   Scheme | Algorithm  | Digest length (bytes)
//   -------+------------+----------------------
//      1   | SHA-1      | 20
//      2   | RIPEMD-160 | 20
//      3   | MD5        | 16
//      4   | SHA-256    | 32          any other scheme gives none
//
// "None" is an empty std::optional, or a null std::unique_ptr where an object passes to the
// caller (initWithPrimarySeed, copyWithZone). None always means failure; nothing is logged.
//
// Texts, and the four text operations whose working is ours to choose
// ---------------------------------------------------------
// A text is a std::string whose bytes are ISO Latin 1 (ISO 8859-1) characters, one byte per
// character: byte b is the character U+00b. That one 8-bit encoding is used everywhere, on
// every build; the definitions below are fixed and deterministic (pinned by the tests).
//
// - stringWithRawCString(bytes): the bytes up to, not including, the first zero byte, each
//   taken unchanged as one character. A null pointer gives the empty text.
// - hexStringWithData(data): two lower-case hexadecimal digits ("0"-"9", "a"-"f") per byte,
//   in order, nothing else; the empty buffer gives the empty text.
// - rawCString(text): the zero-terminated byte string of the text: its characters' bytes,
//   unchanged, followed by one zero byte. The result's c_str() is that string; a text that
//   holds U+0000 ends, read as a zero-terminated string, before that character.
// - encryptedDataUsingKey(text, key): Blowfish-CBC with PKCS #7 padding (OpenSSL's bf-cbc,
//   the same cipher as encryptData) over all of the text's bytes, under a 16-byte key made
//   from rawCString(key) exactly as the instance key is made (at most 16 bytes, stopping at
//   its zero terminator, zero-filled behind) and an all-zero 8-byte vector. None when the
//   cipher is unavailable or fails; the empty text gives 8 bytes (one block of padding).
//
// What the class sends besides those: a text's UTF-8 form (hashString and the seed in
// initWithPrimarySeed) is the UTF-8 encoding of its Latin 1 characters, so characters
// U+0080-U+00FF become two bytes and ASCII stays as it is; the UTF-8 form read as a
// zero-terminated string ends at a U+0000 character. A file path (hashContenstOfFile) is a
// std::string holding the path's file-system bytes, used unchanged as the file-system form;
// a path holding a zero byte names no file and gives none.
//
// Result forms of the text, raw-string and file digests:
// - raw form (rawOutput true, and every operation without a rawOutput argument):
//   stringWithRawCString of the zero-filled digest buffer, i.e. the digest's bytes up to, not
//   including, the first zero byte (empty when the digest begins with a zero byte);
// - hex form (rawOutput false): hexStringWithData of all `length` bytes of the digest.
// The `length` argument must be the scheme's own digest length (20, 20, 16, 32), else none.
//
// OpenSSL
// -------
// OpenSSL 3's EVP interfaces, with the digests and the cipher fetched by name ("SHA1",
// "RIPEMD160", "MD5", "SHA256", "BF-CBC") from a library context that the class owns: made on
// first use, holding the "default" and "legacy" providers, never the process's global
// context, and never loading a configuration file. Blowfish lives in the legacy provider;
// when that provider cannot be loaded, encryptData, decryptData, encryptedDataUsingKey and
// hence initWithPrimarySeed give none (an empty input to encryptData or decryptData still
// gives an empty buffer, with no cipher work). The context and the fetched algorithms are
// read-only once made, so calls from several threads need no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class NTQGeneralCipher {
public:
    using Bytes = std::vector<std::uint8_t>;

    // ---- Class operations: digests ----

    // The digest of the text's UTF-8 form (see above) in raw form, or none.
    static std::optional<std::string> hashString(const std::string &text, std::int32_t scheme,
                                                 std::int32_t length);
    // The same in the chosen form: raw when rawOutput is true, lower-case hex otherwise.
    static std::optional<std::string> hashString(const std::string &text, std::int32_t scheme,
                                                 std::int32_t length, bool rawOutput);

    // The digest of the bytes before the terminating zero byte, in raw form, or none. A null
    // pointer gives none; the empty string gives the digest of no bytes.
    static std::optional<std::string> hashRawCString(const char *bytes, std::int32_t scheme,
                                                     std::int32_t length);
    static std::optional<std::string> hashRawCString(const char *bytes, std::int32_t scheme,
                                                     std::int32_t length, bool rawOutput);

    // The digest of the file's contents, in raw form, or none when the file cannot be opened
    // (read-only), the scheme or length is wrong, or the digest library fails. The file is read
    // in 64 KiB reads and fed to the digest in blocks of at most 256 bytes, so memory use does
    // not grow with the file. A read that returns no bytes ends the file: end of file, or a
    // read error (other than an interrupted read, which is retried), after which the digest
    // covers the bytes read before it.
    static std::optional<std::string> hashContenstOfFile(const std::string &path, std::int32_t scheme,
                                                         std::int32_t length);
    static std::optional<std::string> hashContenstOfFile(const std::string &path, std::int32_t scheme,
                                                         std::int32_t length, bool rawOutput);

    // The scheme's digest of the buffer in one call: 20, 20, 16 or 32 bytes, or none for a
    // scheme outside 1 to 4 (or a digest-library failure). No length check.
    static std::optional<Bytes> hashData(const Bytes &data, std::int32_t scheme);

    // ---- Class operations: Base64 (RFC 4648: standard alphabet, "=" padding) ----

    // Base64 text with no line breaks; none only when memory runs out.
    static std::optional<std::string> base64StringForData(const Bytes &data);
    // The decoded bytes, or none for any text that is not Base64: every character outside the
    // alphabet and the padding is refused, blanks and line breaks included.
    static std::optional<Bytes> dataForBase64String(const std::string &text);

    // ---- Instance operations ----

    // A new object whose key and vector are derived from the seed (the derivation steps, with the
    // text operations above): first = hashRawCString(UTF-8 of seed, 3, 16); second =
    // hashRawCString(rawCString(hexStringWithData(encryptedDataUsingKey(seed, first))), 3, 16);
    // thinned = second with the characters at odd positions removed; key = rawCString(first)
    // into 16 zero-filled bytes, vector = rawCString(thinned) into 8 zero-filled bytes. Null
    // when any step gives none (in practice: the legacy provider is missing) or memory runs out.
    static std::unique_ptr<NTQGeneralCipher> initWithPrimarySeed(const std::string &seed);

    // A new object with the same key and vector (a member-for-member copy); null only when
    // memory runs out.
    std::unique_ptr<NTQGeneralCipher> copyWithZone() const;

    // Blowfish-CBC (bf-cbc: 8-byte blocks) under the object's key and vector, PKCS #7 padding.
    // The empty buffer gives an empty buffer with no cipher work. Encryption gives the input
    // length rounded up to the next multiple of 8, plus 8 when it already is one. Decryption
    // gives none when the input is not whole 8-byte blocks or its padding is not valid (the
    // usual sign of a wrong key or vector). None too when the cipher is unavailable or fails,
    // or the input is longer than INT32_MAX - 33 bytes (the cipher takes one 32-bit update).
    std::optional<Bytes> encryptData(const Bytes &plain) const;
    std::optional<Bytes> decryptData(const Bytes &encrypted) const;

    // Read access to the derived key and vector, for tests and diagnostics.
    const std::array<std::uint8_t, 16> &keyBuffer() const noexcept { return _keyBuffer; }
    const std::array<std::uint8_t, 8> &ivBuffer() const noexcept { return _ivBuffer; }

    // ---- The four text operations (definitions at the top of this header) ----

    static std::string stringWithRawCString(const char *bytes);
    static std::string hexStringWithData(const Bytes &data);
    static std::string rawCString(const std::string &text);
    static std::optional<Bytes> encryptedDataUsingKey(const std::string &text, const std::string &key);

    NTQGeneralCipher(const NTQGeneralCipher &) = default;
    NTQGeneralCipher &operator=(const NTQGeneralCipher &) = default;

private:
    NTQGeneralCipher() = default;

    // The class's own OpenSSL library context and the algorithms fetched from it (defined in
    // the source file); made once, on first use, and freed at exit.
    struct Library;
    static const Library &library();

    static std::optional<std::string> finishDigest(const unsigned char *digest, std::int32_t length,
                                                   bool rawOutput);
    static std::optional<Bytes> blowfishCBC(const std::uint8_t *input, std::size_t length,
                                            const std::uint8_t key[16], const std::uint8_t iv[8],
                                            bool encrypt);

    std::array<std::uint8_t, 16> _keyBuffer{}; // the Blowfish key
    std::array<std::uint8_t, 8> _ivBuffer{};   // the CBC initialisation vector
};
