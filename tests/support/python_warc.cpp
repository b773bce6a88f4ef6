/*
 * Runs an embedded Python script over a WARC file and turns its line-based report back into
 * records. The script walks the file from record to record and stops at the first framing fault,
 * naming the offset. The C++ side reads the report in order: an R line starts a record, and the F
 * and C lines after it fill that record in.
 */
#include "support/python_warc.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/harness.h"

namespace testing_support {
namespace {

// Prints, per record, a line "R <version>", a line "F <name>\t<value>" per
// field and a line "C <content as hex>".
const char *const checker = R"(
import gzip, sys
data = open(sys.argv[1], 'rb').read()
if data[:2] == b'\x1f\x8b':
    data = gzip.decompress(data)
pos = 0
def fail(why):
    sys.stdout.flush()
    sys.exit('offset %d: %s' % (pos, why))
while pos < len(data):
    end = data.find(b'\r\n\r\n', pos)
    if end < 0:
        fail('header without an empty line')
    lines = data[pos:end].split(b'\r\n')
    version = lines[0].decode('latin-1')
    if not (version.startswith('WARC/') and version[5:].replace('.', '', 1).isdigit()):
        fail('bad version line %r' % version)
    print('R', version)
    length = None
    for line in lines[1:]:
        name, colon, value = line.decode('latin-1').partition(':')
        if not colon or not name or ' ' in name:
            fail('bad header line %r' % line)
        value = value.strip(' \t')
        print('F %s\t%s' % (name, value))
        if name == 'Content-Length':
            if not value.isdigit():
                fail('bad Content-Length %r' % value)
            length = int(value)
    if length is None:
        fail('no Content-Length')
    start = end + 4
    content = data[start:start + length]
    if len(content) != length:
        fail('content shorter than Content-Length')
    print('C', content.hex())
    pos = start + length
    if data[pos:pos + 4] != b'\r\n\r\n':
        fail('record does not end in CR LF CR LF')
    pos += 4
)";

// Two digits make one byte, so "0d0a" gives CR LF; the loop bound drops a lone last digit.
std::string from_hex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

std::vector<warc_record> python_warc_records(const std::filesystem::path &file)
{
    const auto r = run_program({"python3", "-c", checker, file.string()});
    // Not an ASSERT, which can't be used in a function that returns a value; the records printed
    // before a fault are still parsed below.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<warc_record> records;
    std::istringstream out(r.out);
    std::string line;
    while (std::getline(out, line)) {
        if (line.starts_with("R ")) {
            records.push_back({line.substr(2), {}, {}, {}});
        } else if (line.starts_with("F ") && !records.empty()) {
            const size_t tab = line.find('\t');
            // In "F A\tb" the tab is at 3, so one character is taken from index 2.
            const std::string name = line.substr(2, tab - 2);
            records.back().field_names.push_back(name);
            // A repeated name keeps its last value here, while field_names lists each occurrence.
            records.back().fields[name] = tab == std::string::npos ? "" : line.substr(tab + 1);
        } else if (line.starts_with("C ") && !records.empty()) {
            records.back().content = from_hex(line.substr(2));
        }
    }
    return records;
}

}  // namespace testing_support
