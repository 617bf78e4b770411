// Checking an error message against the text a test case expects.
#pragma once

#include <string>

namespace quelto::setup::testing {

// Expects message to be want, or to begin with want less its last character
// when want ends in '*' (for messages that end in a detail the test cannot
// know, such as the system's wording).
void expectMessage(const std::string& message, const std::string& want);

}  // namespace quelto::setup::testing
