// WARC files parsed by a small standard-library Python checker, independent
// of the reader under test: it checks the record framing (version line,
// header lines, Content-Length, the empty line, the CR LF CR LF record end)
// and lists every record.
#ifndef TESTS_SUPPORT_PYTHON_WARC_H
#define TESTS_SUPPORT_PYTHON_WARC_H

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct warc_record {
    std::string version;  // "WARC/1.0"
    std::vector<std::string> field_names;  // in order
    std::map<std::string, std::string> fields;
    std::string content;
};

// The records of `file` (gzip members are inflated first). A framing fault
// fails the test with the checker's message and gives what came before it.
std::vector<warc_record> python_warc_records(const std::filesystem::path &file);

}  // namespace testing_support

#endif
