// Digest, Base64 and cipher class. See NTQGeneralCipher.h for the definitions.
#include "NTQGeneralCipher/NTQGeneralCipher.h"

#include "Platform/CoreFoundation/Base64.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kDigestNames[4] = {"SHA1", "RIPEMD160", "MD5", "SHA256"};

// The digest buffer: 64 bytes (EVP_MAX_MD_SIZE), plus the zero byte the raw-string
// digest keeps behind it, so the raw form always finds a terminator.
constexpr size_t kDigestBufferSize = EVP_MAX_MD_SIZE + 1;

// Blocks fed to the digest (fixed at 256 bytes) and the reads beneath them (ours).
constexpr size_t kDigestBlockSize = 256;
constexpr size_t kFileReadSize = 64 * 1024;

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX *context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Keeps OpenSSL's per-thread error queue as the caller had it: every failure here is answered
// with none, so nothing of ours may linger for the caller's own error checks.
class ErrorQueueMark {
public:
    ErrorQueueMark() noexcept { ERR_set_mark(); }
    ~ErrorQueueMark() { ERR_pop_to_mark(); }
    ErrorQueueMark(const ErrorQueueMark &) = delete;
    ErrorQueueMark &operator=(const ErrorQueueMark &) = delete;
};

// The closing descriptor of the file digest.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// A text's UTF-8 form: each Latin 1 character as UTF-8 (one byte below U+0080, else two).
std::string UTF8FormOfText(const std::string &text)
{
    std::string utf8;
    utf8.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8.push_back(c);
        } else {
            utf8.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return utf8;
}

// Steps 7 and 8 of the derivation, and the key of encryptedDataUsingKey: at most `size` bytes
// of a zero-terminated string, stopping at its terminator, every remaining byte zero.
template <size_t N>
void CopyZeroTerminated(const char *source, std::array<std::uint8_t, N> &buffer) noexcept
{
    buffer.fill(0);
    for (size_t i = 0; i < N && source[i] != '\0'; i++) {
        buffer[i] = static_cast<std::uint8_t>(source[i]);
    }
}

} // namespace

// ---- The class's library context ----

struct NTQGeneralCipher::Library {
    OSSL_LIB_CTX *context = nullptr;
    OSSL_PROVIDER *defaultProvider = nullptr;
    OSSL_PROVIDER *legacyProvider = nullptr;
    EVP_MD *digests[4] = {};
    EVP_CIPHER *blowfish = nullptr;

    Library() noexcept
    {
        // OpenSSL's own exit handler is registered here, before this object is complete, so
        // this object's destructor runs before OpenSSL cleans up.
        OPENSSL_init_crypto(0, nullptr);
        ErrorQueueMark mark;
        context = OSSL_LIB_CTX_new();
        if (context == nullptr) {
            return;
        }
        // No configuration file is loaded into this context: only these two providers.
        defaultProvider = OSSL_PROVIDER_load(context, "default");
        legacyProvider = OSSL_PROVIDER_load(context, "legacy"); // Blowfish (and, before 3.0.7, RIPEMD-160)
        for (int i = 0; i < 4; i++) {
            digests[i] = EVP_MD_fetch(context, kDigestNames[i], nullptr);
        }
        blowfish = EVP_CIPHER_fetch(context, "BF-CBC", nullptr);
    }

    ~Library()
    {
        EVP_CIPHER_free(blowfish);
        for (EVP_MD *digest : digests) {
            EVP_MD_free(digest);
        }
        if (legacyProvider != nullptr) {
            OSSL_PROVIDER_unload(legacyProvider);
        }
        if (defaultProvider != nullptr) {
            OSSL_PROVIDER_unload(defaultProvider);
        }
        OSSL_LIB_CTX_free(context);
    }

    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // The scheme's digest, or null for a scheme outside 1 to 4 or one the context lacks.
    const EVP_MD *digest(std::int32_t scheme) const noexcept
    {
        return (scheme >= 1 && scheme <= 4) ? digests[scheme - 1] : nullptr;
    }
};

const NTQGeneralCipher::Library &NTQGeneralCipher::library()
{
    static const Library instance;
    return instance;
}

// ---- The four text operations ----

std::string NTQGeneralCipher::stringWithRawCString(const char *bytes)
{
    return bytes == nullptr ? std::string() : std::string(bytes);
}

std::string NTQGeneralCipher::hexStringWithData(const Bytes &data)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(data.size() * 2);
    for (const std::uint8_t byte : data) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0F]);
    }
    return hex;
}

std::string NTQGeneralCipher::rawCString(const std::string &text)
{
    return text; // the Latin 1 bytes unchanged; c_str() adds the terminator
}

std::optional<NTQGeneralCipher::Bytes> NTQGeneralCipher::encryptedDataUsingKey(const std::string &text,
                                                                               const std::string &key)
{
    try {
        std::array<std::uint8_t, 16> keyBytes;
        CopyZeroTerminated(rawCString(key).c_str(), keyBytes);
        const std::uint8_t zeroVector[8] = {};
        return blowfishCBC(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), keyBytes.data(),
                           zeroVector, true);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// ---- Digests ----

std::optional<std::string> NTQGeneralCipher::finishDigest(const unsigned char *digest, std::int32_t length,
                                                          bool rawOutput)
{
    if (rawOutput) {
        // The buffer is zero-filled behind the digest, so this stops inside it.
        return stringWithRawCString(reinterpret_cast<const char *>(digest));
    }
    return hexStringWithData(Bytes(digest, digest + length));
}

std::optional<std::string> NTQGeneralCipher::hashString(const std::string &text, std::int32_t scheme,
                                                        std::int32_t length)
{
    return hashString(text, scheme, length, true);
}

std::optional<std::string> NTQGeneralCipher::hashString(const std::string &text, std::int32_t scheme,
                                                        std::int32_t length, bool rawOutput)
{
    try {
        const std::string utf8 = UTF8FormOfText(text);
        return hashRawCString(utf8.c_str(), scheme, length, rawOutput);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> NTQGeneralCipher::hashRawCString(const char *bytes, std::int32_t scheme,
                                                            std::int32_t length)
{
    return hashRawCString(bytes, scheme, length, true);
}

std::optional<std::string> NTQGeneralCipher::hashRawCString(const char *bytes, std::int32_t scheme,
                                                            std::int32_t length, bool rawOutput)
{
    try {
        if (bytes == nullptr) {
            return std::nullopt;
        }
        const EVP_MD *digest = library().digest(scheme);
        if (digest == nullptr) {
            return std::nullopt;
        }
        ErrorQueueMark mark;
        unsigned char buffer[kDigestBufferSize] = {};
        DigestContext context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex2(context.get(), digest, nullptr) != 1) {
            return std::nullopt;
        }
        if (EVP_DigestUpdate(context.get(), bytes, std::strlen(bytes)) != 1) {
            return std::nullopt;
        }
        unsigned int reported = 0;
        if (EVP_DigestFinal_ex(context.get(), buffer, &reported) != 1 ||
            static_cast<std::int64_t>(reported) != length) {
            return std::nullopt;
        }
        return finishDigest(buffer, length, rawOutput);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> NTQGeneralCipher::hashContenstOfFile(const std::string &path, std::int32_t scheme,
                                                                std::int32_t length)
{
    return hashContenstOfFile(path, scheme, length, true);
}

std::optional<std::string> NTQGeneralCipher::hashContenstOfFile(const std::string &path, std::int32_t scheme,
                                                                std::int32_t length, bool rawOutput)
{
    try {
        // The file-system form is the path's bytes; a zero byte inside cannot name a file.
        if (path.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        const EVP_MD *digest = library().digest(scheme);
        if (digest == nullptr) {
            return std::nullopt;
        }
        Descriptor file(open(path.c_str(), O_RDONLY));
        if (file.get() < 0) {
            return std::nullopt;
        }
        ErrorQueueMark mark;
        unsigned char buffer[kDigestBufferSize] = {};
        DigestContext context(EVP_MD_CTX_new());
        if (!context || EVP_DigestInit_ex2(context.get(), digest, nullptr) != 1) {
            return std::nullopt;
        }
        // Large reads beneath, 256-byte blocks to the digest: the reads set the speed, the
        // blocks stay 256 bytes; either way memory stays at this one fixed buffer.
        alignas(64) unsigned char chunk[kFileReadSize];
        for (;;) {
            const ssize_t got = read(file.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break; // end of file, or a read error: the digest covers what came before
            }
            for (size_t offset = 0; offset < static_cast<size_t>(got); offset += kDigestBlockSize) {
                const size_t block = std::min(kDigestBlockSize, static_cast<size_t>(got) - offset);
                if (EVP_DigestUpdate(context.get(), chunk + offset, block) != 1) {
                    return std::nullopt;
                }
            }
        }
        unsigned int reported = 0;
        if (EVP_DigestFinal_ex(context.get(), buffer, &reported) != 1 ||
            static_cast<std::int64_t>(reported) != length) {
            return std::nullopt;
        }
        return finishDigest(buffer, length, rawOutput);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<NTQGeneralCipher::Bytes> NTQGeneralCipher::hashData(const Bytes &data, std::int32_t scheme)
{
    try {
        const EVP_MD *digest = library().digest(scheme);
        if (digest == nullptr) {
            return std::nullopt;
        }
        ErrorQueueMark mark;
        static const std::uint8_t kNoBytes = 0;
        unsigned char buffer[EVP_MAX_MD_SIZE] = {};
        unsigned int reported = 0;
        // One call, the current interface's one-shot digest.
        if (EVP_Digest(data.empty() ? &kNoBytes : data.data(), data.size(), buffer, &reported, digest,
                       nullptr) != 1) {
            return std::nullopt;
        }
        return Bytes(buffer, buffer + reported);
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// ---- Base64 ----

std::optional<std::string> NTQGeneralCipher::base64StringForData(const Bytes &data)
{
    try {
        std::string text;
        if (!Base64Encode(data.data(), data.size(), text)) {
            return std::nullopt;
        }
        return text;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<NTQGeneralCipher::Bytes> NTQGeneralCipher::dataForBase64String(const std::string &text)
{
    try {
        Bytes data;
        if (!Base64Decode(text.data(), text.size(), Base64Whitespace::kRefuse, data)) {
            return std::nullopt;
        }
        return data;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

// ---- Instance operations ----

std::unique_ptr<NTQGeneralCipher> NTQGeneralCipher::initWithPrimarySeed(const std::string &seed)
{
    try {
        std::unique_ptr<NTQGeneralCipher> object(new (std::nothrow) NTQGeneralCipher);
        if (!object) {
            return nullptr;
        }
        // First digest: raw MD5 of the seed's UTF-8 form.
        const std::string seedUTF8 = UTF8FormOfText(seed);
        const std::optional<std::string> first = hashRawCString(seedUTF8.c_str(), 3, 16);
        if (!first) {
            return nullptr;
        }
        // The seed encrypted under the first digest, as hex text; second digest: its raw MD5.
        const std::optional<Bytes> encrypted = encryptedDataUsingKey(seed, *first);
        if (!encrypted) {
            return nullptr;
        }
        const std::string hexCString = rawCString(hexStringWithData(*encrypted));
        const std::optional<std::string> second = hashRawCString(hexCString.c_str(), 3, 16);
        if (!second) {
            return nullptr;
        }
        // Thinning: remove position 1, then 2, then 3, ... while the length exceeds the next
        // position; what stays are the characters at positions 0, 2, 4, ...
        std::string thinned = *second;
        if (thinned.size() >= 2) {
            size_t position = 1;
            do {
                thinned.erase(position, 1);
                position++;
            } while (thinned.size() > position);
        }
        CopyZeroTerminated(rawCString(*first).c_str(), object->_keyBuffer);
        CopyZeroTerminated(rawCString(thinned).c_str(), object->_ivBuffer);
        return object;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

std::unique_ptr<NTQGeneralCipher> NTQGeneralCipher::copyWithZone() const
{
    return std::unique_ptr<NTQGeneralCipher>(new (std::nothrow) NTQGeneralCipher(*this));
}

std::optional<NTQGeneralCipher::Bytes> NTQGeneralCipher::encryptData(const Bytes &plain) const
{
    if (plain.empty()) {
        return Bytes();
    }
    return blowfishCBC(plain.data(), plain.size(), _keyBuffer.data(), _ivBuffer.data(), true);
}

std::optional<NTQGeneralCipher::Bytes> NTQGeneralCipher::decryptData(const Bytes &encrypted) const
{
    if (encrypted.empty()) {
        return Bytes();
    }
    return blowfishCBC(encrypted.data(), encrypted.size(), _keyBuffer.data(), _ivBuffer.data(), false);
}

std::optional<NTQGeneralCipher::Bytes> NTQGeneralCipher::blowfishCBC(const std::uint8_t *input, std::size_t length,
                                                                     const std::uint8_t key[16],
                                                                     const std::uint8_t iv[8], bool encrypt)
{
    try {
        // One update takes the whole input as a 32-bit signed length; the output holds 33 more.
        if (length > static_cast<std::size_t>(INT32_MAX - 33)) {
            return std::nullopt;
        }
        const EVP_CIPHER *cipher = library().blowfish;
        if (cipher == nullptr) {
            return std::nullopt; // no legacy provider
        }
        Bytes output(length + 33, 0);
        ErrorQueueMark mark;
        CipherContext context(EVP_CIPHER_CTX_new());
        if (!context || EVP_CipherInit_ex2(context.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
            EVP_CIPHER_CTX_get_key_length(context.get()) != 16 || EVP_CIPHER_CTX_get_iv_length(context.get()) != 8) {
            return std::nullopt;
        }
        static const std::uint8_t kNoBytes = 0;
        int updated = 0;
        if (EVP_CipherUpdate(context.get(), output.data(), &updated, length == 0 ? &kNoBytes : input,
                             static_cast<int>(length)) != 1) {
            return std::nullopt;
        }
        int finished = 0;
        if (EVP_CipherFinal_ex(context.get(), output.data() + updated, &finished) != 1) {
            return std::nullopt; // for decryption: not whole blocks, or bad padding
        }
        output.resize(static_cast<size_t>(updated) + static_cast<size_t>(finished));
        return output;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}
