// Checksums and digests with one protocol: init, update per piece of data,
// finish, then value() gives the result as lower-case hex. The fifteen
// classes of the checksum panel, in its row order, come from
// HashValue::createAll.
#ifndef HASHVALUEPANEL_HASHVALUE_H
#define HASHVALUEPANEL_HASHVALUE_H

#include <QList>
#include <QObject>
#include <QString>

#include "kortypes.h"
#include "sha0.h"
#include "tiger.h"
#include "whirlpool.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

class HashValue : public QObject
{
public:
    HashValue(const QString &name, QObject *parent);
    ~HashValue() override;

    virtual void init() = 0;
    virtual void update(const uint8 *data, uint64 length) = 0;
    // Ends the computation and stores the value text.
    virtual void finish() = 0;

    QString name() const { return name_; }
    QString value() const { return value_; }

    // Two lower-case digits per byte, in order.
    static QString hexText(const uint8 *data, qsizetype count);
    // Adler32, CRC32, MD4, MD5, RIPEMD160, SHA, SHA1, SHA224, SHA256,
    // SHA384, SHA512, Tiger, Whirlpool, 16 Bit Sum, XOR: children of parent.
    static QList<HashValue *> createAll(QObject *parent);
    // Feeds the same bytes to every checksum, the checksums in parallel on
    // the global thread pool; returns when all are fed.
    static void updateAll(const QList<HashValue *> &hashes, const uint8 *data, uint64 length);

protected:
    void setValue(const QString &value) { value_ = value; }

private:
    QString name_;
    QString value_;
};

class HashValueAdler : public HashValue
{
public:
    explicit HashValueAdler(QObject *parent = nullptr) : HashValue(QStringLiteral("Adler32"), parent) {}
    void init() override;
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

private:
    unsigned long sum_ = 1;
};

class HashValueCrc32 : public HashValue
{
public:
    explicit HashValueCrc32(QObject *parent = nullptr) : HashValue(QStringLiteral("CRC32"), parent) {}
    void init() override;
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

private:
    unsigned long crc_ = 0;
};

// A digest of the crypto library, found by its library name. A failing
// library step is traced as "Error initializing/updating/finishing <name> hash";
// after a failure the value text is empty.
class HashValueLibrary : public HashValue
{
public:
    ~HashValueLibrary() override;
    void init() override;
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

protected:
    // digest is the library's algorithm (not owned; null when unavailable).
    HashValueLibrary(const QString &name, const EVP_MD *digest, QObject *parent);

private:
    const EVP_MD *digest_;
    EVP_MD_CTX *context_ = nullptr;
    bool failed_ = false;
};

class HashValueMd4 : public HashValueLibrary
{
public:
    explicit HashValueMd4(QObject *parent = nullptr);
};

class HashValueMd5 : public HashValueLibrary
{
public:
    explicit HashValueMd5(QObject *parent = nullptr);
};

class HashValueRipeMD160 : public HashValueLibrary
{
public:
    explicit HashValueRipeMD160(QObject *parent = nullptr);
};

class HashValueSha1 : public HashValueLibrary
{
public:
    explicit HashValueSha1(QObject *parent = nullptr);
};

class HashValueSha224 : public HashValueLibrary
{
public:
    explicit HashValueSha224(QObject *parent = nullptr);
};

class HashValueSha256 : public HashValueLibrary
{
public:
    explicit HashValueSha256(QObject *parent = nullptr);
};

class HashValueSha384 : public HashValueLibrary
{
public:
    explicit HashValueSha384(QObject *parent = nullptr);
};

class HashValueSha512 : public HashValueLibrary
{
public:
    explicit HashValueSha512(QObject *parent = nullptr);
};

// SHA-0, which the crypto library no longer has: our own in hashes/.
class HashValueSha : public HashValue
{
public:
    explicit HashValueSha(QObject *parent = nullptr) : HashValue(QStringLiteral("SHA"), parent) {}
    void init() override;
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

private:
    Sha0Context context_;
};

class HashValueTiger : public HashValue
{
public:
    explicit HashValueTiger(QObject *parent = nullptr) : HashValue(QStringLiteral("Tiger"), parent) {}
    void init() override;
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

private:
    TigerContext context_;
};

class HashValueWhirlpool : public HashValue
{
public:
    explicit HashValueWhirlpool(QObject *parent = nullptr) : HashValue(QStringLiteral("Whirlpool"), parent) {}
    void init() override;
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

private:
    WhirlpoolContext context_;
    bool failed_ = false;
};

class HashValueSum16Bit : public HashValue
{
public:
    explicit HashValueSum16Bit(QObject *parent = nullptr) : HashValue(QStringLiteral("16 Bit Sum"), parent) {}
    void init() override { sum_ = 0; }
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

private:
    uint16 sum_ = 0;
};

class HashValueXor : public HashValue
{
public:
    explicit HashValueXor(QObject *parent = nullptr) : HashValue(QStringLiteral("XOR"), parent) {}
    void init() override { xor_ = 0; }
    void update(const uint8 *data, uint64 length) override;
    void finish() override;

private:
    uint8 xor_ = 0;
};

#endif
