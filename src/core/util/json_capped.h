#pragma once
// Parsing documents from outside that may hold arrays of any length.
#include "core/util/json.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Lists and objects nested deeper than this are refused by both readers
// (this one and parse_json): copying or writing a tree recurses once per
// level, and no real document comes near it.
inline constexpr int MAX_JSON_DEPTH = 256;
QString json_too_deep_text();

// Every array keeps at most `max_items` elements and the rest is never
// stored, so a small file cannot make the parse take gigabytes.
std::optional<ojson> parse_json_capped(const QByteArray &text, size_t max_items, QString *error = nullptr);

// Builds a document from the parser's events (nlohmann's SAX interface),
// dropping every array element past the cap before it is ever made (a dropped
// container is skipped whole).
class JsonTreeBuilder {
public:
    explicit JsonTreeBuilder(size_t max_items = SIZE_MAX) : max_(max_items) {}

    ojson root;
    std::string error;
    // Whether the value begun last is whole (a reader building the members
    // of a larger document one at a time hands it on then).
    bool complete() const { return open_.empty() && skipping_ == 0; }

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(ojson::number_integer_t v) { return put(v); }
    bool number_unsigned(ojson::number_unsigned_t v) { return put(v); }
    bool number_float(ojson::number_float_t v, const ojson::string_t &) { return put(v); }
    bool string(ojson::string_t &v) { return put(std::move(v)); }
    bool binary(ojson::binary_t &v) { return put(ojson::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(ojson::object()); }
    bool start_array(std::size_t) { return open(ojson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(ojson::string_t &k) {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
        error = e.what();
        return false;
    }

private:
    // Where the next value goes, or null when its array is full. Only the
    // open chain is held: a parent never grows while a child is open, so
    // the held places do not move.
    ojson *slot() {
        if (open_.empty()) return &root;
        ojson &parent = *open_.back();
        if (parent.is_object()) return &parent[key_];
        if (parent.size() >= max_) return nullptr;
        parent.push_back(nullptr);
        return &parent.back();
    }
    bool put(ojson v) {
        if (skipping_ == 0)
            if (ojson *s = slot()) *s = std::move(v);
        return true;
    }
    bool open(ojson v) {
        if (open_.size() + skipping_ >= size_t(MAX_JSON_DEPTH)) {
            error = json_too_deep_text().toStdString();
            return false;
        }
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        ojson *s = slot();
        if (!s) {
            skipping_ = 1;
            return true;
        }
        *s = std::move(v);
        open_.push_back(s);
        return true;
    }
    bool close() {
        if (skipping_ > 0) --skipping_;
        else open_.pop_back();
        return true;
    }

    size_t max_;
    std::vector<ojson *> open_;
    ojson::string_t key_;
    size_t skipping_ = 0;  // depth inside a dropped container
};


} // namespace qv
