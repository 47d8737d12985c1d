/*
 * Combines the texts of one configuration file with an option definition into an ordered list of
 * typed values. The constructor does all the work: it loads the texts, rejects unknown names,
 * converts each value or takes its default, and throws on the first problem, so an existing parser
 * holds a complete set. The accessors then search that list by name and check the type that the
 * caller expects. Without a definition the texts are stored unchanged.
 */
#include "quarvel/config/config_parser.h"

#include <algorithm>
#include <filesystem>

#include "quarvel/config/config_file_reader.h"
#include "quarvel/config/option_conversion.h"
#include "quarvel/core/errors.h"
#include "quarvel/core/platform_errors.h"
#include "quarvel/core/quoted.h"

namespace quarvel {
namespace {

// A type added here must also be understood by _option_value, which does the conversion.
const std::vector<std::string> KNOWN_TYPES = {"str", "int", "bool", "float", "intList"};

std::string resolved_path(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // weakly_canonical resolves the part of the path that exists and keeps the rest, so a missing
    // optional file still gets a full path. If it fails, the absolute path is only tidied as text.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}

// Catches mistakes in the definition itself, not in the user's file. Ranges make sense only for
// the numeric types, including "intList".
void _validate_option_definition(const std::string& name, const OptionDefinition& definition,
                                 const std::string& path) {
    if (!definition.type) {
        throw InvalidConfigDefinition("Missing \"type\" key in option " + quoted(name) +
                                      " definition for " + quoted(path) + ".");
    }
    const std::string& type = *definition.type;
    if (std::find(KNOWN_TYPES.begin(), KNOWN_TYPES.end(), type) == KNOWN_TYPES.end()) {
        throw InvalidConfigDefinition("Invalid type " + quoted(type) + " in option " +
                                      quoted(name) + " definition for " + quoted(path) + ".");
    }
    if (definition.range && (type == "str" || type == "bool")) {
        throw InvalidConfigDefinition("Range specified for " + quoted(type) + " option " +
                                      quoted(name) + " definition for " + quoted(path) + ".");
    }
}

// The pointer refers into the given list, so it is valid only while that list lives unchanged.
// Null means that the file does not name the option.
const std::string* find_text(const OrderedTexts& texts, const std::string& name) {
    for (const auto& [key, text] : texts) {
        if (key == name) {
            return &text;
        }
    }
    return nullptr;
}

bool is_defined(const ConfigDefinition& definition, const std::string& name) {
    return std::any_of(definition.begin(), definition.end(),
                       [&](const auto& entry) { return entry.first == name; });
}

// The options the file sets come first, in file order, then the remaining defined ones.
OrderedOptions _set_option_values_using_definition(const OrderedTexts& from_file,
                                                   const ConfigDefinition& definition,
                                                   const std::string& path) {
    // All names are checked before any value is converted, so a misspelt name is reported ahead of
    // a bad value or a missing mandatory option.
    for (const auto& [name, text] : from_file) {
        if (!is_defined(definition, name)) {
            throw InvalidConfigOption("Unexpected option " + quoted(name) + " in " + quoted(path) +
                                      ".");
        }
    }
    OrderedOptions options;
    // Reserves the places in file order; the loop below fills each of them, since every name is
    // known to be defined. If the file sets b then a and the definition lists a, b, c, the result
    // is b, a, c.
    for (const auto& [name, text] : from_file) {
        options.emplace_back(name, OptionValue{});
    }
    for (const auto& [name, option] : definition) {
        _validate_option_definition(name, option, path);
        OptionValue value;
        const std::string* text = find_text(from_file, name);
        // An empty text counts as not set: "boxSshPort=" gives the default 22, and "vmsUser=",
        // which has no default, ends in ConfigOptionNotFound.
        if (text && !text->empty()) {
            try {
                value = _option_value(*text, option);
            } catch (const OptionConversionFailure& failure) {
                throw InvalidConfigOption("Invalid option " + quoted(name) + " value " +
                                          quoted(*text) + " in " + quoted(path) + ": " +
                                          failure.what());
            }
        } else if (option.default_value) {
            // Defaults are taken as they stand, with no conversion or range check, so they may
            // hold another type than the option's own.
            value = *option.default_value;
        } else {
            throw ConfigOptionNotFound("Mandatory option " + quoted(name) + " is not defined in " +
                                       quoted(path) + ".");
        }
        auto slot = std::find_if(
            options.begin(), options.end(),
            // A named capture: clang 14 cannot capture a structured binding.
            [&option_name = name](const auto& entry) { return entry.first == option_name; });
        if (slot != options.end()) {
            slot->second = std::move(value);
        } else {
            options.emplace_back(name, std::move(value));
        }
    }
    return options;
}

// An unknown key throws KeyError from operator[]; the assertion is reached only for an option that
// exists with another type.
template <typename T>
const T& typed(const ConfigParser& parser, const std::string& key) {
    const T* value = std::get_if<T>(&parser[key]);
    QUARVEL_ASSERT(value != nullptr);
    return *value;
}

}  // namespace

ConfigParser::ConfigParser(const std::string& filepath,
                           const std::optional<ConfigDefinition>& definition, bool is_file_optional)
    : filepath_(resolved_path(filepath)) {
    bool has_definition = definition && !definition->empty();
    // A missing file yields values only through the defaults of a definition, so an optional file
    // without one is refused as a caller's mistake.
    QUARVEL_ASSERT(has_definition || !is_file_optional);
    // Opens the path as given, while filepath_ holds the resolved one for later messages. The
    // member stays absent for a missing file, which lets callers tell it from an empty file.
    options_from_file_ = _load_file(filepath, is_file_optional);
    OrderedTexts texts = options_from_file_.value_or(OrderedTexts{});
    if (has_definition) {
        options_ = _set_option_values_using_definition(texts, *definition, filepath_);
    } else {
        for (auto& [name, text] : texts) {
            options_.emplace_back(name, text);
        }
    }
}

// Returns a reference into the parser's own list, so it must not outlive the parser. The other get
// forms return copies.
const OptionValue& ConfigParser::operator[](const std::string& key) const {
    for (const auto& [name, value] : options_) {
        if (name == key) {
            return value;
        }
    }
    throw KeyError(key);
}

std::optional<OptionValue> ConfigParser::get(const std::string& key) const {
    for (const auto& [name, value] : options_) {
        if (name == key) {
            return value;
        }
    }
    return std::nullopt;
}

// The default is used only when the name is absent; a value that is present but empty is returned
// as it is.
OptionValue ConfigParser::get(const std::string& key, OptionValue default_value) const {
    return get(key).value_or(std::move(default_value));
}

const std::string& ConfigParser::str(const std::string& key) const {
    return typed<std::string>(*this, key);
}

long long ConfigParser::integer(const std::string& key) const {
    return typed<long long>(*this, key);
}

// A "float" option may hold a whole default, such as the 3 of timeDiffThresholdSeconds, which
// becomes 3.0 here. Whole numbers are tried first because typed<double> would fail its assertion
// on them.
double ConfigParser::number(const std::string& key) const {
    const OptionValue& value = (*this)[key];
    if (const long long* whole = std::get_if<long long>(&value)) {
        return static_cast<double>(*whole);
    }
    return typed<double>(*this, key);
}

bool ConfigParser::flag(const std::string& key) const {
    return typed<bool>(*this, key);
}

const std::vector<long long>& ConfigParser::int_list(const std::string& key) const {
    return typed<std::vector<long long>>(*this, key);
}

}  // namespace quarvel
