#pragma once
// Failure to read a keyed JSON form: a missing key, a value of the wrong kind or text
// that is not JSON. what() names the key or the parser's complaint.
#include <stdexcept>

namespace sonorin {

class DiarizationDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace sonorin
