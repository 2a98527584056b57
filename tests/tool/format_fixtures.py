"""GIF files built in code whose reading once went wrong: a transparent
index at or beyond the palette, a page at x = 40000 on a 40010-wide
screen, and a comment after the last page; each with the frames a browser
shows. Shared by the tool's tests and the Python module's."""
from gifbytes import GifBytes

RED, BLUE, GREEN, WHITE = (255, 0, 0), (0, 0, 255), (0, 255, 0), (255, 255, 255)
CLEAR = (0, 0, 0, 0)


class Page:
    """One page as the fixture writes it, and what a reader must see."""

    def __init__(self, left, top, width, height, indices, palette, transparent=None, delay=0):
        self.left, self.top, self.width, self.height = left, top, width, height
        self.indices, self.palette = indices, palette
        self.transparent, self.delay = transparent, delay

    def rgba(self, index):
        """The colour a reader shows: transparent for the transparent index,
        the palette's colour, opaque black past the palette."""
        if index == self.transparent:
            return CLEAR
        if index < len(self.palette):
            return self.palette[index] + (255,)
        return (0, 0, 0, 255)


class Fixture:
    def __init__(self, name, screen, table_bits, pages, code_size, comment=None, closing=None):
        self.name, self.screen, self.pages, self.closing = name, screen, pages, closing
        palette = pages[0].palette
        g = GifBytes().header().screen(screen[0], screen[1], 0x80 | (table_bits - 1))
        g.color_table(table_bits, palette)
        if comment:
            g.comment(comment)
        for p in pages:
            flags = 1 if p.transparent is not None else 0
            g.gce(flags, p.delay // 10, p.transparent or 0)
            g.image(p.left, p.top, p.width, p.height).pixels(code_size, p.indices)
        if closing:
            g.comment(closing)
        self.data = g.trailer().data

    def frames(self):
        """The coalesced frames, every page left in place (disposal 0)."""
        w, h = self.screen
        canvas = [CLEAR] * (w * h)
        out = []
        for p in self.pages:
            for y in range(p.height):
                for x in range(p.width):
                    sx, sy = p.left + x, p.top + y
                    colour = p.rgba(p.indices[y * p.width + x])
                    if sx < w and sy < h and colour != CLEAR:
                        canvas[sy * w + sx] = colour
            out.append(list(canvas))
        return out


def two_colours_transparent_2():
    palette = [RED, BLUE]
    under = Page(0, 0, 4, 2, [1] * 8, palette, delay=100)
    # Index 2 lies past the two colours (code size 2 allows 0 to 3).
    over = Page(0, 0, 4, 2, [0, 1, 2, 0, 2, 2, 1, 0], palette, transparent=2, delay=200)
    return Fixture("transparent-2", (4, 2), 1, [under, over], 2)


def table_128_transparent_128():
    palette = [(i, 255 - i, (i * 7) % 256) for i in range(128)]
    under = Page(0, 0, 4, 2, [5] * 8, palette, delay=100)
    over = Page(0, 0, 4, 2, [0, 127, 128, 5, 128, 128, 1, 0], palette, transparent=128, delay=100)
    return Fixture("transparent-128", (4, 2), 7, [under, over], 8)


def page_at_40000():
    palette = [GREEN, WHITE]
    left = Page(0, 0, 10, 2, [0] * 20, palette, delay=100)
    right = Page(40000, 0, 10, 2, [1, 0] * 10, palette, delay=100)
    return Fixture("x40000", (40010, 2), 1, [left, right], 2)


def closing_comment():
    palette = [RED, BLUE]
    pages = [Page(0, 0, 2, 2, [0, 1, 1, 0], palette, delay=100),
             Page(0, 0, 2, 2, [1, 0, 0, 1], palette, delay=300)]
    return Fixture("closing", (2, 2), 1, pages, 2, comment="first",
                   closing="(c) the closing comment")


FIXTURES = [two_colours_transparent_2, table_128_transparent_128, page_at_40000, closing_comment]
