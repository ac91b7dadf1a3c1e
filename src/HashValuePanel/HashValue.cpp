/*
 * Computes the checksums in three groups: zlib sums, OpenSSL digests, and algorithms that the
 * program brings itself or works out inline. createAll makes the objects, then the caller runs
 * init on each, passes the data in order through updateAll, and finish turns the running state
 * into text. That state lives in each object, so the parallel tasks of updateAll share only the
 * input bytes and the algorithms held by Digests(). A failure in a library digest or in Whirlpool
 * sticks until the next init and ends in an empty value.
 */
#include "HashValue.h"

#include <string.h>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <QtConcurrent/QtConcurrentMap>

#include "rc.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/HashValuePanel/HashValue";

namespace {

// The library's digests, fetched once. MD4 lives in the legacy provider; it
// is loaded into a library context of its own, so that the rest of the
// program keeps the default context untouched.
struct LibraryDigests
{
    OSSL_LIB_CTX *legacyContext = nullptr;
    EVP_MD *md4 = nullptr;
    EVP_MD *md5 = nullptr;
    EVP_MD *ripemd160 = nullptr;
    EVP_MD *sha1 = nullptr;
    EVP_MD *sha224 = nullptr;
    EVP_MD *sha256 = nullptr;
    EVP_MD *sha384 = nullptr;
    EVP_MD *sha512 = nullptr;

    LibraryDigests()
    {
        legacyContext = OSSL_LIB_CTX_new();
        // md4 stays null if either provider cannot be loaded. HashValueMd4 is still created then,
        // but its init fails and its value is empty.
        if (legacyContext && OSSL_PROVIDER_load(legacyContext, "legacy") &&
            OSSL_PROVIDER_load(legacyContext, "default"))
            md4 = EVP_MD_fetch(legacyContext, "MD4", nullptr);
        // A null context means the default one. A failed fetch also leaves null here, which
        // HashValueLibrary::init checks.
        md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        ripemd160 = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
        sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        sha224 = EVP_MD_fetch(nullptr, "SHA224", nullptr);
        sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
        sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    }
    // Kept for the life of the process: digest objects may still be in use
    // by other static objects when statics are destroyed.
};

// The first call does all the fetching, and C++ makes concurrent first callers wait for it. The
// pointers handed out stay owned by this object.
const LibraryDigests &Digests()
{
    static const LibraryDigests *digests = new LibraryDigests;
    return *digests;
}

// zlib takes lengths of its own integer type: feed in slices that fit.
const uint64 zlibSlice = 1u << 30;

}  // namespace

HashValue::HashValue(const QString &name, QObject *parent) : QObject(parent), name_(name) {}

HashValue::~HashValue() = default;

// The high half of a byte comes first and leading zeros stay: 0xA7 gives "a7" and 0x05 gives "05".
// A count of zero gives an empty text.
QString HashValue::hexText(const uint8 *data, qsizetype count)
{
    static const char digits[] = "0123456789abcdef";
    QString text(count * 2, Qt::Uninitialized);
    QChar *out = text.data();
    for (qsizetype i = 0; i < count; i++) {
        out[2 * i] = QLatin1Char(digits[data[i] >> 4]);
        out[2 * i + 1] = QLatin1Char(digits[data[i] & 0xF]);
    }
    return text;
}

QList<HashValue *> HashValue::createAll(QObject *parent)
{
    return {new HashValueAdler(parent),     new HashValueCrc32(parent),     new HashValueMd4(parent),
            new HashValueMd5(parent),       new HashValueRipeMD160(parent), new HashValueSha(parent),
            new HashValueSha1(parent),      new HashValueSha224(parent),    new HashValueSha256(parent),
            new HashValueSha384(parent),    new HashValueSha512(parent),    new HashValueTiger(parent),
            new HashValueWhirlpool(parent), new HashValueSum16Bit(parent),  new HashValueXor(parent)};
}

void HashValue::updateAll(const QList<HashValue *> &hashes, const uint8 *data, uint64 length)
{
    // blockingMap works through non-const references, so it needs a list of its own. Only pointers
    // are copied; the tasks still update the caller's objects, each object in one task, which is
    // why update takes no lock.
    QList<HashValue *> work = hashes;
    QtConcurrent::blockingMap(work, [data, length](HashValue *&hash) { hash->update(data, length); });
}

// ------------------------------------------------------------------ zlib

void HashValueAdler::init() { sum_ = adler32(0, nullptr, 0); }

// The sum carries over from slice to slice, so slicing does not change the result: 2.5 GiB goes in
// as 1, 1 and 0.5 GiB. A length of zero leaves the sum as it is.
void HashValueAdler::update(const uint8 *data, uint64 length)
{
    for (uint64 done = 0; done < length; done += zlibSlice)
        sum_ = adler32_z(sum_, data + done, (z_size_t)std::min(zlibSlice, length - done));
}

// The mask keeps 32 bits where unsigned long is wider, and the padding keeps eight digits: no data
// at all gives "00000001".
void HashValueAdler::finish() { setValue(QString::asprintf("%08lx", sum_ & 0xFFFFFFFFul)); }

void HashValueCrc32::init() { crc_ = crc32(0, nullptr, 0); }

void HashValueCrc32::update(const uint8 *data, uint64 length)
{
    for (uint64 done = 0; done < length; done += zlibSlice)
        crc_ = crc32_z(crc_, data + done, (z_size_t)std::min(zlibSlice, length - done));
}

void HashValueCrc32::finish() { setValue(QString::asprintf("%08lx", crc_ & 0xFFFFFFFFul)); }

// ------------------------------------------------------- crypto library

HashValueLibrary::HashValueLibrary(const QString &name, const EVP_MD *digest, QObject *parent)
    : HashValue(name, parent), digest_(digest)
{
}

// Only the context is freed, and freeing null is allowed if init never ran. digest_ belongs to
// Digests().
HashValueLibrary::~HashValueLibrary() { EVP_MD_CTX_free(context_); }

// The context is allocated once and reused; EVP_DigestInit_ex resets it, so a run that was dropped
// halfway leaves nothing behind. Clearing failed_ first gives each run a new chance after an
// earlier failure.
void HashValueLibrary::init()
{
    failed_ = false;
    if (!context_)
        context_ = EVP_MD_CTX_new();
    // The order of the tests matters: the library is called only when both pointers are set.
    if (!digest_ || !context_ || EVP_DigestInit_ex(context_, digest_, nullptr) != 1) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error initializing %s hash", qPrintable(name()));
        failed_ = true;
    }
}

void HashValueLibrary::update(const uint8 *data, uint64 length)
{
    // After a failure the remaining pieces are skipped, so a run traces its error once and not
    // once per piece.
    if (failed_)
        return;
    if (EVP_DigestUpdate(context_, data, (size_t)length) != 1) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error updating %s hash", qPrintable(name()));
        failed_ = true;
    }
}

void HashValueLibrary::finish()
{
    // The buffer fits the largest digest of the library; length receives the real size, such as 20
    // bytes for SHA1, which become 40 digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_, digest, &length) != 1) {
        // An earlier failure has been traced where it happened, so only a failure of this last
        // step is traced here.
        if (!failed_)
            TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error finishing %s hash", qPrintable(name()));
        // A digest of data that was not all fed would be a wrong value.
        setValue(QString());
        return;
    }
    setValue(hexText(digest, length));
}

HashValueMd4::HashValueMd4(QObject *parent) : HashValueLibrary(QStringLiteral("MD4"), Digests().md4, parent) {}
HashValueMd5::HashValueMd5(QObject *parent) : HashValueLibrary(QStringLiteral("MD5"), Digests().md5, parent) {}
HashValueRipeMD160::HashValueRipeMD160(QObject *parent)
    : HashValueLibrary(QStringLiteral("RIPEMD160"), Digests().ripemd160, parent)
{
}
HashValueSha1::HashValueSha1(QObject *parent) : HashValueLibrary(QStringLiteral("SHA1"), Digests().sha1, parent) {}
HashValueSha224::HashValueSha224(QObject *parent)
    : HashValueLibrary(QStringLiteral("SHA224"), Digests().sha224, parent)
{
}
HashValueSha256::HashValueSha256(QObject *parent)
    : HashValueLibrary(QStringLiteral("SHA256"), Digests().sha256, parent)
{
}
HashValueSha384::HashValueSha384(QObject *parent)
    : HashValueLibrary(QStringLiteral("SHA384"), Digests().sha384, parent)
{
}
HashValueSha512::HashValueSha512(QObject *parent)
    : HashValueLibrary(QStringLiteral("SHA512"), Digests().sha512, parent)
{
}

// ------------------------------------------------------------ our own

void HashValueSha::init() { Sha0Init(&context_); }
// The Sha0 and Tiger calls report no result that is checked, so these two classes have no failed_
// flag, unlike Whirlpool.
void HashValueSha::update(const uint8 *data, uint64 length) { Sha0Update(&context_, data, length); }
void HashValueSha::finish()
{
    uint8 digest[SHA0_DIGEST_LENGTH];
    Sha0Final(&context_, digest);
    setValue(hexText(digest, sizeof digest));
}

void HashValueTiger::init() { TigerInit(&context_); }
void HashValueTiger::update(const uint8 *data, uint64 length) { TigerUpdate(&context_, data, length); }
void HashValueTiger::finish()
{
    uint8 digest[TIGER_DIGEST_LENGTH];
    TigerFinal(&context_, digest);
    setValue(hexText(digest, sizeof digest));
}

// The Whirlpool functions return 0 for success. failed_ is set anew by each init and works as in
// HashValueLibrary.
void HashValueWhirlpool::init()
{
    failed_ = WhirlpoolInit(&context_) != 0;
    if (failed_)
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error initializing %s hash", "Whirlpool");
}

void HashValueWhirlpool::update(const uint8 *data, uint64 length)
{
    if (!failed_ && WhirlpoolUpdate(&context_, data, length) != 0) {
        TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error updating %s hash", "Whirlpool");
        failed_ = true;
    }
}

void HashValueWhirlpool::finish()
{
    uint8 digest[WHIRLPOOL_DIGEST_LENGTH];
    if (failed_ || WhirlpoolFinal(&context_, digest) != 0) {
        if (!failed_)
            TraceFatal(nullptr, TRACE_MODULE, __LINE__, "Error finishing %s hash", "Whirlpool");
        setValue(QString());
        return;
    }
    setValue(hexText(digest, sizeof digest));
}

// The sum continues from the previous piece. For example, 300 bytes of 0xFF add up to 76500, which
// is cut to 76500 - 65536 = 10964 and shown as "2ad4".
void HashValueSum16Bit::update(const uint8 *data, uint64 length)
{
    // Wrapping in 64 bits keeps the low 16 bits exact, and the wide
    // accumulator lets the compiler vectorise the loop.
    uint64 sum = sum_;
    for (uint64 i = 0; i < length; i++)
        sum += data[i];
    sum_ = (uint16)sum;
}

void HashValueSum16Bit::finish() { setValue(QString::asprintf("%04x", (unsigned)sum_)); }

// XORs eight bytes at a time, then folds the word's eight bytes into one. The byte order of the
// machine does not matter, because all eight end up in the same byte. The bytes 1 to 9 give 8 from
// the first word, and 8 ^ 9 = 1, shown as "01".
void HashValueXor::update(const uint8 *data, uint64 length)
{
    uint64 word = 0;
    uint64 i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64 next;
        // data may start at any address, so the word is copied out and not read through a uint64
        // pointer.
        memcpy(&next, data + i, 8);
        word ^= next;
    }
    // Starting from the stored value lets the data be cut into pieces at any place.
    uint8 folded = xor_;
    for (int shift = 0; shift < 64; shift += 8)
        folded ^= (uint8)(word >> shift);
    // The last bytes, at most seven, do not fill a word.
    for (; i < length; i++)
        folded ^= data[i];
    xor_ = folded;
}

void HashValueXor::finish() { setValue(QString::asprintf("%02x", (unsigned)xor_)); }
