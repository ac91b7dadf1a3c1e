// records_tree: the baseline the mapping program is measured against. Reads a
// file of 16-byte records (four 4-byte little-endian numbers) and builds a
// tree of 32-byte nodes with positions: one node per record and one per
// field, each allocated on its own, then frees the tree.
//
//   records_tree FILE
//
// Standard error receives one line with the time taken, the node count and
// the peak memory, as the mapping program writes it.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <vector>

namespace {

struct Node {
    int64_t start;  // bytes
    uint32_t length;
    uint32_t value;
    Node *firstChild;
    Node *next;
};
static_assert(sizeof(Node) == 32, "nodes of 32 bytes");

double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

void FreeTree(Node *node)
{
    while (node) {
        Node *child = node->firstChild;
        while (child) {
            Node *next = child->next;
            delete child;
            child = next;
        }
        Node *next = node->next;
        delete node;
        node = next;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: records_tree FILE\n");
        return 2;
    }
    double started = Seconds();
    FILE *file = fopen(argv[1], "rb");
    if (!file) {
        perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> buffer(1 << 20);
    Node *first = nullptr, *last = nullptr;
    long long count = 0;
    int64_t position = 0;
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), file)) >= 16) {
        for (size_t at = 0; at + 16 <= got; at += 16) {
            Node *record = new Node{position + (int64_t)at, 16, 0, nullptr, nullptr};
            Node *previous = nullptr;
            for (int field = 0; field < 4; field++) {
                uint32_t value;
                memcpy(&value, &buffer[at + 4 * (size_t)field], 4);
                Node *child = new Node{position + (int64_t)at + 4 * field, 4, value, nullptr, nullptr};
                (previous ? previous->next : record->firstChild) = child;
                previous = child;
            }
            (last ? last->next : first) = record;
            last = record;
            count += 5;
        }
        position += (int64_t)(got / 16 * 16);
    }
    fclose(file);
    double built = Seconds();
    FreeTree(first);
    double done = Seconds();
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    fprintf(stderr, "records_tree: %.3f s building, %.3f s freeing, %lld nodes, peak memory %ld KiB\n",
            built - started, done - built, count, (long)usage.ru_maxrss);
    return 0;
}
