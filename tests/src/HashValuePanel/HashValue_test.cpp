/*
 * Checks the checksum classes without any panel: their names and order, their values against a
 * table of known results, and their independence from how the input is cut up. The tests drive
 * each object through init, update and finish before reading value, and most get their objects
 * from createAll, whose list position is the row that indexes the expected values. Messages are
 * either the literal "abc" or a generated pattern of a given length.
 */
#include <random>

#include <gtest/gtest.h>

#include "HashValue.h"
#include "panel_test_support.h"

namespace {

// Expected values in row order. They come from openssl dgst (MD4, RIPEMD160
// and Whirlpool with the legacy provider), Python's zlib and sums, another
// Tiger implementation, and the published SHA-0 vectors; an empty entry is
// not checked (SHA-0 of the long patterns has no second implementation here:
// the pieces test below and the engine's tests cover it).
struct Expected {
    const char *name;
    size_t length;   // of the pattern; SIZE_MAX for "abc"
    // Indexed by position in createAll's list, so a checksum added or moved there needs the same
    // change in each entry of the table.
    const char *values[15];
};

// The short entries can be checked by hand. For "abc" the bytes are 97, 98 and 99: their sum 294
// is 0x0126, and 0x61 ^ 0x62 ^ 0x63 is 0x60. Adler32 starts its low half at 1, giving 295 or
// 0x0127, and adds up the running values 98, 196 and 295 to 589 or 0x024d in the high half, hence
// "024d0127".
const Expected expected[] = {
    {"empty", 0,
     {"00000001", "00000000", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e",
      "9c1185a5c5e9fc54612808977ee8f548b2258d31", "f96cea198ad1dd5617ac084a3d92c6107708c0ef",
      "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
      "3293ac630c13f0245f92bbb1766e16167a4e58492dde73f3",
      "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a73e83be698b288febcf88e3e03c4f0757ea8964e59b63d93708b138cc42a66eb3",
      "0000", "00"}},
    {"abc", SIZE_MAX,
     {"024d0127", "352441c2", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72",
      "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880",
      "a9993e364706816aba3e25717850c26c9cd0d89d", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
      "2aab1484e8c158f2bfb8c5ff41b57a525129131c957b5f93",
      "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b582d225292076d4eef5",
      "0126", "60"}},
    {"1 MiB", 1048576,
     {"fac95782", "ef0e6054", "879b7240fe00815f5431ae7086b8c939", "8f293a2f6c19b345152f7a49bb4c643c",
      "b0ded825bded653d0dc655b7b23b68df72e89dfb", "",
      "c2fc4cb20f1301a6b0dd211c19e69a13925dbe40", "5ea506c312141d911fb8909367ae6ecd22513c9fe337046ec36f3dde",
      "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769",
      "c0b5633796816dc370458921d148550ed3e490ca635324e19b86a26c500577c623a37ecc5de698c222fba72e08e0ee5b",
      "67dad569eefc986a3b2424f5516d5a0284bb53d7b52d75f5ed881a6830a95765ccc82bc48752fb693422579f11dc9a400561ec1885af9eeef703dbbd312d4fd0",
      "7af3e19adb20c1a75a0abfad7f4b7357c3894a32fa385964",
      "38d9f6f913c645ab4f70cd5d8f2ef1db9b02dcec05dc7a1c472c0cc029d3b602f0267f87e18de708cd2a422aaf621d13dc9da276917a19013cf4bada22601805",
      "e251", "6f"}},
    {"100 MiB + 1", 100 * 1048576 + 1,
     {"4667ad4f", "1c67f38d", "2bd6ee8592f36bfed7881415489f7657", "3fe300e7827dc63a6647ff11a4f67f84",
      "739d239d39efbd1ecc298172f5a0c0681b725b2e", "",
      "a335dda68cfd44987a40a788ef7e486edb386508", "a9ec087c0f5acad1f6e01c0f773eea4ea3a82ae384f6684f54783315",
      "4f1ae0da1d25a7a4a284c8149bfb751f61dff30c210ea253463b6a3377717ffe",
      "632acb21ce23b91a5fbf7b7da33405eaf185ba075364d80998a76d177b4b44d3042c6719d5fa5532f96509eb804f14ab",
      "dd7d85c541916024132d55ab961a56414d133a1fd1acef5de7a6f4468012e508f23ba090e0560295735bb9b35b162f0fdadb38d0f0ea0ea67254ef6026c80cdd",
      "11b42b121cde362eb593a8ac66b83ee966165c94e7abc4b9",
      "bfb2366444f2c14523d8614568cad7392d155c904d333c8ad4c0f05af42600262fb20af5659ca6f45ab27730222bb217fbb359a4360c5460cc6ca926e42e64b8",
      "e3eb", "fb"}},
};

std::vector<uint8> MessageOf(const Expected &e)
{
    // The marker has to be caught before PatternBytes, which would otherwise be asked for SIZE_MAX
    // bytes.
    if (e.length == SIZE_MAX)
        return {'a', 'b', 'c'};
    return PatternBytes(e.length);
}

TEST(HashValue, NamesInRowOrder)
{
    // Parent of the created objects; it deletes them when the test ends.
    QObject owner;
    QStringList names;
    for (HashValue *hash : HashValue::createAll(&owner))
        names << hash->name();
    // Pins the order that the rows of the expected table rely on.
    EXPECT_EQ(names.join(","), "Adler32,CRC32,MD4,MD5,RIPEMD160,SHA,SHA1,SHA224,SHA256,SHA384,SHA512,Tiger,"
                               "Whirlpool,16 Bit Sum,XOR");
    // Shows that createAll gave each object to the owner, so nobody has to delete them one by one.
    EXPECT_EQ(owner.children().size(), 15);
}

TEST(HashValue, ValuesMatchIndependentPrograms)
{
    QObject owner;
    // The same objects serve all the messages, so init must clear whatever the previous message
    // left: "abc" runs on objects that have just finished the empty input.
    const QList<HashValue *> hashes = HashValue::createAll(&owner);
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.name);
        // Built once for each entry and shared by its rows, since the largest is 104857601 bytes.
        // For length 0 the vector's data() may be null, and update is still called with size 0.
        const std::vector<uint8> message = MessageOf(e);
        for (int row = 0; row < hashes.size(); row++) {
            SCOPED_TRACE(hashes[row]->name().toStdString());
            hashes[row]->init();
            hashes[row]->update(message.data(), message.size());
            hashes[row]->finish();
            // Looks at the first character, so a blank entry skips only the comparison; the
            // checksum has still been run over the message.
            if (*e.values[row]) {
                EXPECT_EQ(hashes[row]->value().toStdString(), e.values[row]);
            }
        }
    }
}

// Two sets of objects are fed the same bytes, one in a single update and one in many, and must
// agree. This covers input that a checksum has to buffer between calls, and needs no known value.
TEST(HashValue, PiecesGiveTheValueOfTheWhole)
{
    QObject owner;
    const QList<HashValue *> whole = HashValue::createAll(&owner);
    const QList<HashValue *> pieces = HashValue::createAll(&owner);
    const std::vector<uint8> message = PatternBytes(300000);
    // The fixed seed repeats the same cuts in each run, so a failure can be reproduced. The
    // generator is not restarted between rows, so each checksum carries on with further draws.
    std::mt19937 random(32);
    for (int row = 0; row < whole.size(); row++) {
        SCOPED_TRACE(whole[row]->name().toStdString());
        whole[row]->init();
        whole[row]->update(message.data(), message.size());
        whole[row]->finish();
        pieces[row]->init();
        size_t fed = 0;
        while (fed < message.size()) {
            // A draw is 0 to 4999, so an empty piece can occur and must leave the state unchanged.
            // The last piece is cut to what remains: with 299000 bytes fed, a draw of 4000 becomes
            // 1000. The explicit size_t is there because the generator's result type may differ
            // from it.
            const size_t piece = std::min<size_t>(random() % 5000, message.size() - fed);
            pieces[row]->update(message.data() + fed, piece);
            fed += piece;
        }
        pieces[row]->finish();
        EXPECT_EQ(pieces[row]->value(), whole[row]->value());
        // Two empty strings would pass the comparison above, so this makes sure that a value was
        // produced at all.
        EXPECT_FALSE(whole[row]->value().isEmpty());
    }
}

TEST(HashValue, SumsWrapAndCancel)
{
    HashValueSum16Bit sum;
    HashValueXor exclusive;
    // 256 * 255 is 65280, or 0xff00: the low byte is back at zero and the whole sum sits in the
    // high byte, so a sum kept in 8 bits would give zero.
    const std::vector<uint8> ones(256, 0xFF);
    // Equal bytes cancel under XOR: 0x5A ^ 0x5A is 0.
    const uint8 twice[2] = {0x5A, 0x5A};
    sum.init();
    sum.update(ones.data(), ones.size());
    sum.finish();
    exclusive.init();
    exclusive.update(twice, 2);
    exclusive.finish();
    EXPECT_EQ(sum.value(), "ff00");
    EXPECT_EQ(exclusive.value(), "00");
}

TEST(HashValue, HexTextIsLowerCasePairs)
{
    // 0x00 and 0x0F would lose a digit without zero padding, and 0xA0 and 0xFF show the letter
    // case.
    const uint8 bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(HashValue::hexText(bytes, 4), "000fa0ff");
    // With length 0 the bytes are ignored and the text is empty.
    EXPECT_EQ(HashValue::hexText(bytes, 0), "");
}

}  // namespace
