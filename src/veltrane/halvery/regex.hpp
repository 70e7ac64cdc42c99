// Regular expressions with Unicode-aware \w, \b and \s (PCRE2 with UTF and
// UCP): backtracking search for the leftmost match, "." not crossing a line
// feed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::halvery {

// One successful match: the subject it was found in and its groups.
class RegexMatch {
public:
    RegexMatch(std::string subject, std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups)
        : subject_(std::move(subject)), groups_(std::move(groups)) {}
    // Text of group i (0 is the whole match); empty when the group took no part.
    std::string group(std::size_t i) const;

private:
    std::string subject_;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups_;
};

class Regex {
public:
    enum class Case { sensitive, insensitive };
    explicit Regex(std::string_view pattern, Case letter_case = Case::sensitive);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // The leftmost match anywhere in the subject.
    std::optional<RegexMatch> search(std::string_view subject) const;
    // The subject with every match removed.
    std::string remove_all(std::string_view subject) const;

    // What a backtracking search for "head.*tail" finds (the leftmost head
    // whose line still holds a tail after it, the greedy ".*" handing tail
    // its last place on that line), in time linear in the subject instead
    // of trying every pair of places. Groups: head's, then tail's. Holds
    // for heads whose alternatives never match at the same place and tails
    // whose matches never overlap, as with lists of distinct words.
    static std::optional<RegexMatch> search_then(const Regex& head, const Regex& tail, std::string_view subject);

private:
    struct Code;
    Code* code_;
};

}  // namespace veltrane::halvery
