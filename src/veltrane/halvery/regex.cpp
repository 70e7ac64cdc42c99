// Wraps 8-bit PCRE2 in UTF and UCP mode. Regex compiles its pattern once and owns the compiled
// code through Code; each search first makes the subject valid UTF-8, then matches with the UTF
// check turned off. RegexMatch keeps its own copy of that subject, with byte offsets per group, so
// it outlives the text it was searched in. search_then finds every tail match once, then walks
// head matches and picks, per head, the last tail on the same line. remove_all copies the text
// between successive matches.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <pcre2.h>

#include <algorithm>

namespace veltrane::halvery {

namespace {

// PCRE2 in UTF mode needs valid UTF-8; anything else is read lossily.
std::string valid_utf8(std::string_view text) {
    // Valid text is copied unchanged. Every match below passes PCRE2_NO_UTF_CHECK, which is only
    // allowed because the subject has passed through here.
    if (json_text::invalid_utf8_at(text) == std::string_view::npos) return std::string(text);
    return json_text::utf8_lossy(text);
}

// Match data is sized from the pattern's own group count and freed when it leaves scope, including
// when a match failure throws.
struct MatchData {
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!data) throw Failure("out of memory for a regular expression match");
    }
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
};

using Groups = std::vector<std::optional<std::pair<std::size_t, std::size_t>>>;

// The groups of a successful match (rc as pcre2_match returned it).
Groups groups_of(pcre2_match_data* data, int rc) {
    // rc counts the pairs that were set, so later groups, and unset ones inside that count, stay
    // empty. For example, list_rule on "list users" leaves group 1 (the optional "all ") unset.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const uint32_t pairs = pcre2_get_ovector_count(data);
    Groups groups(pairs);
    for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
        if (ovector[2 * i] != PCRE2_UNSET) groups[i] = std::pair{ovector[2 * i], ovector[2 * i + 1]};
    }
    return groups;
}

// The start of the character after the one at `at`.
std::size_t next_character(const std::string& subject, std::size_t at) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a step never lands inside a multibyte
    // character. For example, a two-byte character at 5 gives 7.
    std::size_t next = at + 1;
    while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    return next;
}

}  // namespace

// Kept out of the header so that pcre2.h is needed only here.
struct Regex::Code {
    pcre2_code* code = nullptr;
};

// Offsets are bytes into subject_; an unset or out-of-range group gives the same empty string as
// an empty match.
std::string RegexMatch::group(std::size_t i) const {
    if (i >= groups_.size() || !groups_[i]) return {};
    return subject_.substr(groups_[i]->first, groups_[i]->second - groups_[i]->first);
}

Regex::Regex(std::string_view pattern, Case letter_case) : code_(new Code) {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    // Only a line feed ends a line, so "." in the patterns stops exactly where search_then's
    // line_ends lie.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    // No start-of-match search: for a caseless pattern it runs memchr over the
    // rest of the subject for a letter case that may never come, on every
    // call, so the repeated calls of search_then and remove_all grew with the
    // square of a long question.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NO_START_OPTIMIZE;
    if (letter_case == Case::insensitive) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                &offset, context);
    pcre2_compile_context_free(context);
    // The constructor is leaving by exception, so the destructor will not run and Code has to be
    // deleted here. The offset reported is a code-unit offset into the pattern.
    if (!code_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        delete code_;
        throw Failure("invalid regular expression at " + std::to_string(offset) + ": " +
                      reinterpret_cast<const char*>(message));
    }
}

// Copying is deleted, so each compiled pattern is freed exactly once.
Regex::~Regex() {
    pcre2_code_free(code_->code);
    delete code_;
}

std::optional<RegexMatch> Regex::search(std::string_view text) const {
    std::string subject = valid_utf8(text);
    MatchData match(code_->code);
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                               PCRE2_NO_UTF_CHECK, match.data, nullptr);
    // No match gives nullopt; any other negative result, such as a hit resource limit, throws
    // instead.
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw Failure("regular expression match failed (" + std::to_string(rc) + ")");
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    const uint32_t pairs = pcre2_get_ovector_count(match.data);
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups(pairs);
    for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
        if (ovector[2 * i] != PCRE2_UNSET) groups[i] = std::pair{ovector[2 * i], ovector[2 * i + 1]};
    }
    return RegexMatch(std::move(subject), std::move(groups));
}

std::optional<RegexMatch> Regex::search_then(const Regex& head, const Regex& tail, std::string_view text) {
    const std::string subject = valid_utf8(text);
    auto match = [&](const Regex& re, MatchData& data, std::size_t from) {
        const int rc = pcre2_match(re.code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                                   PCRE2_NO_UTF_CHECK, data.data, nullptr);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
            throw Failure("regular expression match failed (" + std::to_string(rc) + ")");
        }
        return rc;
    };

    // Every tail match, in order; "." stops at a line feed, so only the
    // last one on a head's line can be the one the ".*" leaves for tail.
    std::vector<std::size_t> tail_starts;
    std::vector<Groups> tail_groups;
    MatchData tail_data(tail.code_->code);
    // Tail matches are collected left to right without overlap, so their starts come out
    // ascending, as the binary search below requires. An empty match steps ahead one character so
    // that the loop ends.
    for (std::size_t at = 0; at <= subject.size();) {
        const int rc = match(tail, tail_data, at);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        Groups groups = groups_of(tail_data.data, rc);
        const auto [start, end] = *groups[0];
        tail_starts.push_back(start);
        tail_groups.push_back(std::move(groups));
        if (end > start) {
            at = end;
        } else if (start >= subject.size()) {
            break;
        } else {
            at = next_character(subject, start);
        }
    }
    // With no tail anywhere, no head can succeed, and the head search is skipped.
    if (tail_starts.empty()) return std::nullopt;
    std::vector<std::size_t> line_ends;
    for (std::size_t at = subject.find('\n'); at != std::string::npos; at = subject.find('\n', at + 1)) {
        line_ends.push_back(at);
    }

    MatchData head_data(head.code_->code);
    // A head is tried from every character start, not just after the previous head, just as a
    // backtracking search would try each start.
    for (std::size_t at = 0; at <= subject.size();) {
        const int rc = match(head, head_data, at);
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        Groups groups = groups_of(head_data.data, rc);
        const auto [start, end] = *groups[0];
        const auto line_end = std::upper_bound(line_ends.begin(), line_ends.end(), start);
        // On the last line the limit is one past the end, so a tail starting exactly at the end
        // still counts.
        const std::size_t limit = line_end == line_ends.end() ? subject.size() + 1 : *line_end;
        // The last tail that starts before this line ends.
        const auto last = std::lower_bound(tail_starts.begin(), tail_starts.end(), limit);
        // The tail must start at or after the head's end. If even the last tail on the line starts
        // earlier, this head fails and the next start is tried.
        if (last != tail_starts.begin() && *(last - 1) >= end) {
            const Groups& found = tail_groups[static_cast<std::size_t>(last - 1 - tail_starts.begin())];
            // For example, "how many of the users": head 0–8 and tail 16–21 give group 0 as 0–21,
            // then "how many", then "users".
            groups[0] = std::pair{start, found[0]->second};
            groups.insert(groups.end(), found.begin() + 1, found.end());
            return RegexMatch(subject, std::move(groups));
        }
        if (start >= subject.size()) return std::nullopt;
        at = next_character(subject, start);
    }
    return std::nullopt;
}

// For example, not_word_or_space turns "hi, you?" into "hi you".
std::string Regex::remove_all(std::string_view text) const {
    const std::string subject = valid_utf8(text);
    MatchData match(code_->code);
    std::string out;
    out.reserve(subject.size());
    std::size_t at = 0;      // where the next search starts
    std::size_t copied = 0;  // subject before this is in out or removed
    while (at <= subject.size()) {
        const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), at,
                                   PCRE2_NO_UTF_CHECK, match.data, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) throw Failure("regular expression match failed (" + std::to_string(rc) + ")");
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
        // The gap between the last copied point and this match is kept; the match itself is
        // dropped.
        out.append(subject, copied, ovector[0] - copied);
        copied = ovector[1];
        if (ovector[1] > ovector[0]) {
            at = ovector[1];
        } else {
            // An empty match: step over one whole character.
            if (ovector[0] >= subject.size()) break;
            // An empty match removes nothing, so the character at its start is kept in the output
            // and the search resumes after it.
            std::size_t next = ovector[0] + 1;
            while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
            out.append(subject, ovector[0], next - ovector[0]);
            copied = next;
            at = next;
        }
    }
    // The text after the last match is kept.
    out.append(subject, copied, std::string::npos);
    return out;
}

}  // namespace veltrane::halvery
