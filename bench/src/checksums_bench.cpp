// Ratios in one run over a 1 GiB file in the temporary folder (warm in the
// page cache, deleted at the end):
//  - each digest of the checksum panel against `openssl dgst` of the same
//    algorithm (MD4, RIPEMD160 and Whirlpool with the legacy provider); the
//    digests openssl lacks (SHA-0, Tiger, the zlib and plain sums) against
//    the nearest one it has;
//  - all fifteen fed from one pass over the data against fifteen passes;
//  - the histogram panel's count against `cat FILE > /dev/null`.
// Our side reads the file as the panels do: a byte array over a file
// storage, through a byte view, in the panels' chunk sizes.
//   bench_checksums [SIZE_MIB] [histogram]   (histogram: only the last part)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "HashValue.h"
#include "HistogramPanel.h"
#include "bytearray.h"
#include "gio.h"
#include "giofile.h"

namespace {

double Seconds(const std::function<void()> &work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs, to keep the noise of a shared machine out.
double Best(const std::function<void()> &work)
{
    double best = 1e30;
    for (int i = 0; i < 3; i++)
        best = std::min(best, Seconds(work));
    return best;
}

void Run(const std::string &command)
{
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "failed: %s\n", command.c_str());
        exit(1);
    }
}

struct File {
    HGIO gio = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    explicit File(const std::string &path)
    {
        if (GioCreateFile(&gio) != RC_SUCCESS || GioOpenFile(gio, GIO_OPEN_READ, path.c_str()) != RC_SUCCESS ||
            ByteStorageCreateFromFile(&storage, gio) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
            ByteArrayAppend(array, storage) != RC_SUCCESS || ByteViewCreate(&view, array) != RC_SUCCESS)
            exit(1);
    }
    ~File()
    {
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
        ByteStorageDestroy(storage);
        GioDestroy(gio);
    }
};

// Feeds the whole file to the checksums as the checksum panel does.
void Feed(HBYTEVIEW view, uint64 length, const std::vector<HashValue *> &hashes)
{
    for (HashValue *hash : hashes)
        hash->init();
    const uint64 chunk = 4 << 20;
    for (uint64 position = 0; position < length; position += chunk) {
        const BYTEARRAYRANGE range = {position, std::min(chunk, length - position)};
        const uint8 *data = nullptr;
        if (ByteViewAccess(view, &range, &data) != RC_SUCCESS)
            exit(1);
        if (hashes.size() == 1)
            hashes[0]->update(data, range.length);
        else
            HashValue::updateAll(QList<HashValue *>(hashes.begin(), hashes.end()), data, range.length);
    }
    for (HashValue *hash : hashes)
        hash->finish();
}

}  // namespace

int main(int argc, char **argv)
{
    if (!getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const uint64 mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    const uint64 length = mib << 20;
    const char *tmp = getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_checksums.bin";
    {
        // Byte i is i mod 251, so no two blocks are alike.
        std::vector<uint8> block(251 * 4096);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = (uint8)(i % 251);
        FILE *file = fopen(path.c_str(), "wb");
        if (!file) return 1;
        for (uint64 written = 0; written < length;) {
            const size_t n = (size_t)std::min<uint64>(block.size(), length - written);
            if (fwrite(block.data(), 1, n, file) != n) return 1;
            written += n;
        }
        fclose(file);
    }
    Run("cat '" + path + "' > /dev/null");
    printf("file: %llu MiB, best of three runs each\n\n", (unsigned long long)mib);

    const bool histogramOnly = argc > 2 && std::string(argv[2]) == "histogram";
    QObject owner;
    const QList<HashValue *> all = HashValue::createAll(&owner);
    // The openssl digest of each row, or the nearest one for the rows openssl lacks.
    const char *openssl[15] = {"md5", "md5", "md4", "md5", "ripemd160", "sha1", "sha1", "sha224", "sha256",
                               "sha384", "sha512", "sha512", "whirlpool", "md5", "md5"};
    const bool same[15] = {false, false, true, true, true, false, true, true, true, true, true, false, true,
                           false, false};
    double separate = 0;
    if (!histogramOnly) {
        printf("%-11s %9s %12s %9s  %s\n", "checksum", "ours s", "openssl s", "ratio", "openssl digest");
        File file(path);
        for (int row = 0; row < all.size(); row++) {
            const double ours = Best([&] { Feed(file.view, length, {all[row]}); });
            separate += ours;
            const double theirs = Best([&] {
                Run(std::string("openssl dgst -provider legacy -provider default -") + openssl[row] + " '" + path +
                    "' > /dev/null");
            });
            printf("%-11s %9.3f %12.3f %9.2f  %s%s\n", all[row]->name().toUtf8().constData(), ours, theirs,
                   ours / theirs, openssl[row], same[row] ? "" : " (nearest; openssl lacks it)");
        }
        const double onePass = Best([&] { Feed(file.view, length, std::vector<HashValue *>(all.begin(), all.end())); });
        printf("\nall fifteen: one pass %.3f s, fifteen passes %.3f s, ratio %.2f\n", onePass, separate,
               onePass / separate);
    }

    {
        File file(path);
        HistogramPanel panel;
        const double count = Best([&] {
            panel.setByteArray(nullptr);
            QCoreApplication::processEvents();
            panel.setByteArray(file.array);
            while (panel.isCounting())
                QThread::usleep(200);
        });
        const double cat = Best([&] { Run("cat '" + path + "' > /dev/null"); });
        printf("histogram: count %.3f s (%.0f MiB/s), cat to /dev/null %.3f s (%.0f MiB/s), rate ratio %.2f\n",
               count, mib / count, cat, mib / cat, cat / count);
    }
    unlink(path.c_str());
    return 0;
}
