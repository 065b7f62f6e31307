#include "platform/formats/json.hpp"

#include <cmath>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

Error parseError() {
    return Error(std::string(cocoaErrorDomain), propertyListReadCorruptError);
}

// ordered_map's operator[] takes a name; this is the member at a position.
template <class List>
auto& memberAt(List& list, std::size_t position) {
    return list.begin()[static_cast<std::ptrdiff_t>(position)];
}

// The members of one object being read. Past a few members a name is found
// through an index of the positions sorted by name, since the object is a
// vector and a search of it per member would make reading a wide object
// quadratic. Sorted, not hashed: names chosen to collide cannot slow it.
class Members {
public:
    explicit Members(Json::object_t* list) : list(list) {}

    // The member called `name`, appended with a null value when new. A
    // repeated name keeps its first position; the caller stores the new value.
    Json& member(const std::string& name) {
        if (list->size() < indexedFrom) {
            for (auto& [key, value] : *list)
                if (key == name) return value;
            list->emplace_back(name, nullptr);
            if (list->size() == indexedFrom) {
                positions = std::make_unique<Positions>(NameOrder{list});
                for (std::size_t position = 0; position < indexedFrom; ++position) positions->insert(position);
            }
            return list->back().second;
        }
        list->emplace_back(name, nullptr);
        const auto [found, added] = positions->insert(list->size() - 1);
        if (added) return list->back().second;
        list->pop_back();
        return memberAt(*list, *found).second;
    }

private:
    static constexpr std::size_t indexedFrom = 16;

    struct NameOrder {
        const Json::object_t* list;
        bool operator()(std::size_t a, std::size_t b) const {
            return memberAt(*list, a).first < memberAt(*list, b).first;
        }
    };

    using Positions = std::set<std::size_t, NameOrder>;

    Json::object_t* list;
    std::unique_ptr<Positions> positions;  // from indexedFrom members on
};

// Builds the document from the library's parser events, which come from an
// iterative parser, so deep input cannot exhaust the stack. Of duplicate
// member names the first position and the last value count, as in
// ordered_json's own reader.
class DocumentBuilder {
public:
    explicit DocumentBuilder(const std::function<bool()>& abandoned) : abandoned(abandoned) {}

    Json document;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    // The parser itself refuses a number beyond the range of a double.
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) { return scalar(value); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(std::string& name) {
        slot = &frames.back().members->member(name);
        return goOn();
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

private:
    struct Frame {
        Json* container;
        std::optional<Members> members;  // objects only
    };

    // Whether to read on: every so many events the reader asks whether
    // whoever waits for the document still does, so that an abandoned read
    // stops early and frees what it built.
    bool goOn() {
        constexpr unsigned lookEvery = 4096;
        return !abandoned || ++events % lookEvery != 0 || !abandoned();
    }

    template <class Value>
    bool scalar(Value&& value) {
        put(std::forward<Value>(value));
        return goOn();
    }

    // Stores a value where the innermost open container takes its next one.
    template <class Value>
    Json* put(Value&& value) {
        if (frames.empty()) {
            document = Json(std::forward<Value>(value));
            return &document;
        }
        Json& container = *frames.back().container;
        if (container.is_array()) {
            auto& elements = container.get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *slot = Json(std::forward<Value>(value));
        return slot;
    }

    bool open(Json::value_t type) {
        // frames counts the containers already open around this one
        if (frames.size() >= static_cast<std::size_t>(maxJSONNesting)) return false;
        Json* container = put(Json(type));
        frames.push_back(Frame{container, std::nullopt});
        if (type == Json::value_t::object) frames.back().members.emplace(&container->get_ref<Json::object_t&>());
        return goOn();
    }

    bool close() {
        frames.pop_back();
        return goOn();
    }

    const std::function<bool()>& abandoned;
    unsigned events = 0;
    std::vector<Frame> frames;
    Json* slot = nullptr;  // where the value after a key goes
};

// Whole numbers held as floating point become integers, as the platform
// writer prints them; a value it cannot print makes the whole write fail.
bool normalised(Json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) return false;
        if (number == std::trunc(number) && std::fabs(number) < 9.0e15) value = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_structured()) {
        for (auto& element : value)
            if (!normalised(element)) return false;
    }
    return true;
}

}  // namespace

Json readJSON(std::string_view text, const std::function<bool()>& abandoned) {
    // The library's lexer takes a raw NUL for the end of the input and would
    // accept whatever follows it; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos) throw parseError();
    DocumentBuilder builder(abandoned);
    if (!Json::sax_parse(text.begin(), text.end(), &builder) || !builder.document.is_structured()) throw parseError();
    return std::move(builder.document);
}

std::optional<std::string> writeJSON(const Json& value, SlashEscaping slashes) {
    Json copy = value;
    if (!normalised(copy)) return std::nullopt;
    std::string text;
    try {
        text = copy.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        return std::nullopt;
    }
    if (slashes == SlashEscaping::plain) return text;
    // "/" is no structural character of JSON, so every one stands inside a string.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace velmorandi
