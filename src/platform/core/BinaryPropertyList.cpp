/*
 * Checks the structure of a "bplist00" list without building its values, and packs or unpacks
 * lists that hold a single date. check() and dateOfList() both start from layoutOf(), whose bounds
 * on the trailer the later offset arithmetic relies on. check() then gives the layout to a Walk,
 * which follows references depth first from the top object. It keeps a state, a height and a value
 * count per object, so a shared object is walked once yet counted at each reference. Objects the
 * top does not lead to are not looked at.
 */
#include "BinaryPropertyList.h"

#include <cstring>
#include <vector>

namespace plenar::binaryplist {

namespace {

constexpr char Magic[] = "bplist00";
constexpr quint64 MagicSize = 8;
constexpr quint64 TrailerSize = 32;

// The first byte becomes the most significant on any host: 01 02 gives 258. A size above 8 would
// push the leading bytes out of the result.
quint64 bigEndian(const uchar *p, int size)
{
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

void putBigEndian(QByteArray &out, quint64 v, int size)
{
    for (int i = size - 1; i >= 0; --i)
        out.append(char((v >> (8 * i)) & 0xff));
}

// The trailer's facts; objects lie between the magic and the offset table.
struct Layout {
    const uchar *data = nullptr;
    int offsetSize = 0;
    int refSize = 0;
    quint64 objectCount = 0;
    quint64 top = 0;
    quint64 tableOffset = 0;

    // The index must be below objectCount, the number of entries layoutOf() proved to fit. The
    // offset returned is raw data, still to be compared with the list's bounds.
    quint64 objectOffset(quint64 index) const
    {
        return bigEndian(data + tableOffset + index * quint64(offsetSize), offsetSize);
    }
    quint64 ref(quint64 at) const { return bigEndian(data + at, refSize); }
};

std::optional<Layout> layoutOf(const QByteArray &bytes)
{
    // At least one byte must lie between magic and trailer, so 8 + 1 + 32 = 41 bytes is the
    // minimum. Testing this first keeps the subtraction below from wrapping.
    if (!isBinary(bytes) || quint64(bytes.size()) < MagicSize + 1 + TrailerSize)
        return std::nullopt;
    Layout l;
    l.data = reinterpret_cast<const uchar *>(bytes.constData());
    const quint64 end = quint64(bytes.size()) - TrailerSize;
    const uchar *t = l.data + end;
    l.offsetSize = t[6];
    l.refSize = t[7];
    l.objectCount = bigEndian(t + 8, 8);
    l.top = bigEndian(t + 16, 8);
    l.tableOffset = bigEndian(t + 24, 8);
    // Dividing the room by the entry size cannot overflow, as multiplying a huge count could. With
    // 10 bytes between the table's start and the trailer and 2-byte offsets, up to 5 objects pass.
    if (l.offsetSize < 1 || l.offsetSize > 8 || l.refSize < 1 || l.refSize > 8 || l.objectCount == 0
        || l.top >= l.objectCount || l.tableOffset <= MagicSize || l.tableOffset >= end
        || l.objectCount > (end - l.tableOffset) / quint64(l.offsetSize))
        return std::nullopt;
    return l;
}

struct Object {
    enum Kind { Scalar, AsciiString, Utf16String, Array, Dictionary } kind = Scalar;
    quint64 count = 0; // entries of a container, characters of a string
    quint64 at = 0;    // where its references or characters begin
};

// Keeps references to the layout and the limits, so both must outlive it. The vectors have one
// entry per object, a number layoutOf() has bounded by the size of the data.
class Walk {
public:
    Walk(const Layout &layout, const PropertyListLimits &limits)
        : l_(layout), limits_(limits), state_(layout.objectCount, New), height_(layout.objectCount, 0),
          values_(layout.objectCount, 0)
    {
    }

    bool run(QString *error)
    {
        quint64 values = 0;
        int height = 0;
        if (visit(l_.top, 0, &values, &height))
            return true;
        if (error)
            *error = why_;
        return false;
    }

private:
    // Open marks the containers on the path from the top to the current object, so meeting one
    // again means a cycle. Done means the stored height and count are final.
    enum State : uchar { New, Open, Done };

    bool fail(const QString &why)
    {
        why_ = why;
        return false;
    }

    // Decodes the marker, whose high half is the type and low half a size or count, and proves
    // that the object ends before the offset table. *o is complete only on success.
    bool read(quint64 index, Object *o)
    {
        const quint64 at = l_.objectOffset(index);
        const quint64 end = l_.tableOffset;
        if (at < MagicSize || at >= end)
            return fail(QStringLiteral("an object lies outside the list"));
        const uchar marker = l_.data[at];
        const int type = marker >> 4;
        quint64 n = marker & 0xf;
        quint64 pos = at + 1;
        // pos never passes end, since at lies below it, so the subtraction cannot wrap.
        const auto fits = [&](quint64 bytes) { return bytes <= end - pos; };
        const bool sized = type == 0x4 || type == 0x5 || type == 0x6 || type == 0xa || type == 0xc || type == 0xd;
        // A low half of 15 says that the real length follows as an integer object. In 5F 10 14 the
        // length takes 1 << 0 = 1 byte, 0x14, so the string has 20 characters.
        if (sized && n == 0xf) {
            if (!fits(1))
                return fail(QStringLiteral("a length lies outside the list"));
            const uchar lengthMarker = l_.data[pos++];
            if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0xf) > 3)
                return fail(QStringLiteral("a length is damaged"));
            const int bytes = 1 << (lengthMarker & 0xf);
            if (!fits(quint64(bytes)))
                return fail(QStringLiteral("a length lies outside the list"));
            n = bigEndian(l_.data + pos, bytes);
            pos += quint64(bytes);
        }
        bool inside = true;
        switch (type) {
        case 0x0: // false and true; null and fill are read by nobody
            if (marker != 0x08 && marker != 0x09)
                return fail(QStringLiteral("it holds a null or fill object"));
            break;
        case 0x1:
            inside = n <= 4 && fits(quint64(1) << n);
            break;
        case 0x2:
            inside = (n == 2 || n == 3) && fits(quint64(1) << n);
            break;
        case 0x3:
            inside = marker == 0x33 && fits(8);
            break;
        case 0x4:
            inside = fits(n);
            break;
        case 0x5:
            inside = fits(n);
            if (inside && std::memchr(l_.data + pos, 0, n))
                return fail(QStringLiteral("a string holds a NUL character"));
            o->kind = Object::AsciiString;
            break;
        case 0x6:
            // The count is in two-byte units. Halving the room avoids an overflow of 2 * n when
            // the length came from eight bytes.
            inside = n <= (end - pos) / 2;
            o->kind = Object::Utf16String;
            break;
        case 0x8:
            inside = n <= 7 && fits(n + 1);
            break;
        case 0xa:
        case 0xc: // a set reads as an array
            inside = n <= (end - pos) / quint64(l_.refSize);
            o->kind = Object::Array;
            break;
        case 0xd:
            // An entry needs two references, a key and a value. This bound also keeps 2 * count in
            // visit() from overflowing.
            inside = n <= (end - pos) / quint64(l_.refSize) / 2;
            o->kind = Object::Dictionary;
            break;
        default:
            return fail(QStringLiteral("it holds an object of an unknown kind"));
        }
        if (!inside)
            return fail(QStringLiteral("an object runs past the list"));
        o->count = n;
        o->at = pos;
        return true;
    }

    // Runs at each use as a key: the object may have been walked before as a plain value, where a
    // UTF-16 NUL is let through.
    bool checkKey(quint64 index)
    {
        Object key;
        if (!read(index, &key))
            return false;
        if (key.kind == Object::AsciiString) // a NUL was refused above
            return true;
        if (key.kind != Object::Utf16String)
            return fail(QStringLiteral("a key is no string"));
        for (quint64 i = 0; i < key.count; ++i)
            if (l_.data[key.at + 2 * i] == 0 && l_.data[key.at + 2 * i + 1] == 0)
                return fail(QStringLiteral("a key holds a NUL character"));
        return true;
    }

    // depth: the arrays and dictionaries around the object.
    bool visit(quint64 index, int depth, quint64 *values, int *height)
    {
        if (index >= l_.objectCount)
            return fail(QStringLiteral("a reference lies outside the list"));
        if (state_[index] == Open)
            return fail(QStringLiteral("an object contains itself"));
        // The height is tested anew at each place: an array of height 2 first met at depth 1 needs
        // a limit of 3, but met again at depth 5 it needs 7.
        if (state_[index] == Done) {
            *values = values_[index];
            *height = height_[index];
            return depth + *height <= limits_.maxDepth || tooDeep();
        }
        Object o;
        if (!read(index, &o))
            return false;
        quint64 total = 1;
        int below = 0;
        if (o.kind == Object::Array || o.kind == Object::Dictionary) {
            if (depth + 1 > limits_.maxDepth)
                return tooDeep();
            state_[index] = Open;
            const quint64 refs = o.kind == Object::Dictionary ? 2 * o.count : o.count;
            // A dictionary lists all its keys before its values, and both count towards the total.
            // A key index out of range is left for visit() to refuse, because read() does not
            // check it.
            for (quint64 i = 0; i < refs; ++i) {
                const quint64 child = l_.ref(o.at + i * quint64(l_.refSize));
                if (o.kind == Object::Dictionary && i < o.count && child < l_.objectCount && !checkKey(child))
                    return false;
                quint64 childValues = 0;
                int childHeight = 0;
                if (!visit(child, depth + 1, &childValues, &childHeight))
                    return false;
                // Testing after each child stops the growth early: forty nested arrays, each
                // naming the next twice, would expand to over a trillion values.
                total += childValues;
                if (total > quint64(limits_.maxValues))
                    return fail(QStringLiteral("it expands to more than %1 values").arg(limits_.maxValues));
                below = qMax(below, childHeight);
            }
            below += 1;
        }
        // Were it left Open, a second, harmless reference to this object would be taken for a
        // cycle.
        state_[index] = Done;
        values_[index] = total;
        height_[index] = below;
        *values = total;
        *height = below;
        return true;
    }

    bool tooDeep() { return fail(QStringLiteral("it is nested more than %1 deep").arg(limits_.maxDepth)); }

    const Layout &l_;
    const PropertyListLimits &limits_;
    std::vector<State> state_;
    std::vector<int> height_;
    std::vector<quint64> values_;
    QString why_;
};

} // namespace

bool isBinary(const QByteArray &data)
{
    return data.startsWith(QByteArrayView(Magic, qsizetype(MagicSize)));
}

bool check(const QByteArray &data, const PropertyListLimits &limits, QString *error)
{
    const std::optional<Layout> layout = layoutOf(data);
    if (!layout) {
        if (error)
            *error = QStringLiteral("its binary trailer is damaged");
        return false;
    }
    // On success *error is left untouched.
    return Walk(*layout, limits).run(error);
}

std::optional<double> dateOfList(const QByteArray &data)
{
    const std::optional<Layout> l = layoutOf(data);
    if (!l)
        return std::nullopt;
    const quint64 at = l->objectOffset(l->top);
    if (at < MagicSize || at + 9 > l->tableOffset || l->data[at] != 0x33)
        return std::nullopt;
    // The date is stored as the bits of a double, so they are copied, not converted as a number.
    const quint64 bits = bigEndian(l->data + at + 1, 8);
    double seconds;
    std::memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

// Makes 50 bytes: 8 of magic, 9 for the date, a one-byte offset table at 17, and the 32-byte
// trailer.
QByteArray listOfDate(double secondsSince2001)
{
    quint64 bits;
    std::memcpy(&bits, &secondsSince2001, sizeof bits);
    QByteArray out(Magic, qsizetype(MagicSize));
    out.append(char(0x33));
    putBigEndian(out, bits, 8);
    const quint64 table = quint64(out.size());
    out.append(char(MagicSize)); // the date's offset
    // Six zero bytes put the two sizes at places 6 and 7 of the trailer, where layoutOf() reads
    // them.
    out.append(6, '\0');
    out.append(char(1)); // offset size
    out.append(char(1)); // reference size
    putBigEndian(out, 1, 8); // objects
    putBigEndian(out, 0, 8); // top object
    putBigEndian(out, table, 8);
    return out;
}

} // namespace plenar::binaryplist
