"""A reader of bytes and bits over a file-like object (read, seek, tell).

The data is read in blocks and kept per block, so that fields of a few
bytes cost no call into the underlying reader each.
"""

from .errors import EndOfData

BLOCK = 1 << 16


class BitwrappedStream:
    def __init__(self, stream):
        self._stream = stream
        stream.seek(0, 2)
        self._size = stream.tell()
        stream.seek(0)
        self._block_start = 0
        self._block = b""
        self.pos = 0          # in bytes
        self.bit_pos = 0      # bits of the byte at pos already read (0-7)

    def size(self):
        return self._size

    def tell(self):
        return self.pos

    def tell_bits(self):
        return self.pos * 8 + self.bit_pos

    def is_eof(self):
        return self.pos >= self._size

    def seek(self, pos):
        if pos < 0 or pos > self._size:
            raise EndOfData("position %d lies outside the data (%d bytes)" % (pos, self._size))
        self.pos = pos
        self.bit_pos = 0

    def align(self):
        """Skips what is left of a partly read byte."""
        if self.bit_pos:
            self.pos += 1
            self.bit_pos = 0

    def _fetch(self, start, count):
        end = start + count
        block_end = self._block_start + len(self._block)
        if start >= self._block_start and end <= block_end:
            offset = start - self._block_start
            return self._block[offset:offset + count]
        if count > BLOCK:
            self._stream.seek(start)
            return self._stream.read(count)
        self._stream.seek(start)
        self._block = self._stream.read(BLOCK)
        self._block_start = start
        return self._block[:count]

    def read(self, count):
        """The next count bytes; the position moves behind them."""
        self.align()
        if count < 0 or self.pos + count > self._size:
            raise EndOfData("reading %d bytes at offset %d goes past the end of the data (%d bytes)"
                            % (count, self.pos, self._size))
        data = self._fetch(self.pos, count)
        if len(data) != count:
            raise EndOfData("the data gave %d of %d bytes at offset %d" % (len(data), count, self.pos))
        self.pos += count
        return data

    def peek(self, pos, count):
        """count bytes at pos, without moving."""
        if pos < 0 or count < 0 or pos + count > self._size:
            raise EndOfData("reading %d bytes at offset %d goes past the end of the data (%d bytes)"
                            % (count, pos, self._size))
        return self._fetch(pos, count)

    def read_bits(self, count):
        """The next count bits as an unsigned number, most significant bit
        first."""
        total = self.pos * 8 + self.bit_pos + count
        if total > self._size * 8:
            raise EndOfData("reading %d bits at offset %d.%d goes past the end of the data (%d bytes)"
                            % (count, self.pos, self.bit_pos, self._size))
        value = 0
        while count > 0:
            byte = self._fetch(self.pos, 1)[0]
            take = min(8 - self.bit_pos, count)
            shift = 8 - self.bit_pos - take
            value = (value << take) | ((byte >> shift) & ((1 << take) - 1))
            self.bit_pos += take
            count -= take
            if self.bit_pos == 8:
                self.pos += 1
                self.bit_pos = 0
        return value
