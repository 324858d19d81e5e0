// Requests, responses, refusals, form and JSON bodies, and route matching.
#include "backend/service/http.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <latch>
#include <system_error>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

// Folds only the ASCII letters, independent of the locale, so "Content-Type" equals "content-type"
// while bytes outside A-Z must match exactly. All header name lookups in this code go through it.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, so percent_decode must test the
// sign before it combines two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::string> path_segments(std::string_view path) { return text::split(path, "/"); }

// Parameters of a header value such as `form-data; name="file"; filename="a.3mf"`.
std::map<std::string, std::string> header_params(std::string_view value) {
    std::map<std::string, std::string> out;
    // Everything before the first semicolon is the main value and is skipped. A value without a
    // semicolon gives an empty map.
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::size_t eq = value.find('=', i);
        std::size_t semi = value.find(';', i);
        // A piece with no equals sign before the next semicolon is not a parameter, so it is
        // stepped over. In `form-data; x; name=a` the piece `x` is dropped and `name` is still
        // found.
        if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
            i = semi;
            continue;
        }
        std::string key = text::lower(text::trim(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
        std::string val;
        if (j < value.size() && value[j] == '"') {
            ++j;
            while (j < value.size() && value[j] != '"') {
                // Only \\ and \" are escapes: browsers send Windows paths with bare backslashes.
                if (value[j] == '\\' && j + 1 < value.size() && (value[j + 1] == '\\' || value[j + 1] == '"')) ++j;
                val += value[j++];
            }
            if (j < value.size()) ++j;  // closing quote
            // The search for the next separator starts after the closing quote, so a semicolon
            // inside quotes stays in the value: `name="a;b"; filename=c` gives "a;b" and "c".
            i = value.find(';', j);
        } else {
            std::size_t end = value.find(';', j);
            val = text::trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
            i = end;
        }
        // Keys are stored in lower case, values with their case kept, which a multipart boundary
        // needs. A repeated key keeps its last value.
        out[key] = val;
    }
    return out;
}

bool seek_to(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    // A long has 32 bits on Windows, so plain fseek could not reach offsets of 2 GiB and more in a
    // spool.
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

[[noreturn]] void malformed_body() { throw HttpError(RefusalKind::bad_input, "malformed-body"); }

// What a part's header lines say about it. The presence of a filename, even an empty one, is what
// makes the part a file instead of a text field.
struct PartHead {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    bool has_disposition = false;
};

PartHead parse_part_headers(std::string_view headers) {
    PartHead head;
    for (const auto& line : text::split(headers, "\r\n")) {
        auto colon = line.find(':');
        if (colon == std::string::npos) malformed_body();
        std::string header_name = text::trim(line.substr(0, colon));
        std::string header_value = text::trim(line.substr(colon + 1));
        if (iequals(header_name, "Content-Disposition")) {
            head.has_disposition = true;
            auto params = header_params(header_value);
            head.name = params.count("name") ? params["name"] : "";
            if (params.count("filename")) head.filename = params["filename"];
        } else if (iequals(header_name, "Content-Type")) {
            head.content_type = header_value;
        }
    }
    return head;
}

// Stores a finished part under its name. The last part with a name wins, and the erase in each
// branch keeps that name in only one of the two maps. A part without a Content-Disposition header
// is dropped.
void add_part(Form& form, const PartHead& head, FilePart file, std::string text_value) {
    if (!head.has_disposition) return;
    if (head.filename) {
        file.filename = head.filename;
        file.content_type = head.content_type;
        form.files[head.name] = std::move(file);
        form.fields.erase(head.name);
    } else {
        form.fields[head.name] = std::move(text_value);
        form.files.erase(head.name);
    }
}

// Walks the body from delimiter to delimiter. At the top of each pass pos is just past a
// delimiter, and every way out other than the closing delimiter is a malformed-body refusal.
// parse_spooled_multipart follows the same steps on a file, so a change of the rules here belongs
// there too.
Form parse_multipart(std::string_view body, const std::string& boundary) {
    Form form;
    const std::string delimiter = "--" + boundary;
    // The first delimiter is sought without a line end before it, because the body may begin with
    // it. Text ahead of it is ignored.
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) malformed_body();
    pos += delimiter.size();
    while (true) {
        if (body.substr(pos, 2) == "--") return form;  // closing delimiter
        // Transport padding after the delimiter, then its line end.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
        if (body.substr(pos, 2) != "\r\n") malformed_body();
        pos += 2;
        std::size_t headers_end = body.find("\r\n\r\n", pos);
        if (headers_end == std::string_view::npos) {
            // A part with no headers at all starts straight with the blank line.
            if (body.substr(pos, 2) != "\r\n") malformed_body();
            // Set two bytes back so that adding 4 below lands just past the blank line. With
            // boundary "b" and body "--b\r\n\r\nhi\r\n--b--", pos is 5, headers_end 3 and
            // data_start 7, where "hi" begins.
            headers_end = pos - 2;
        }
        PartHead head = headers_end > pos ? parse_part_headers(body.substr(pos, headers_end - pos)) : PartHead{};
        std::size_t data_start = headers_end + 4;
        // The line end before a delimiter belongs to the delimiter, not to the data, so it is part
        // of the search pattern and is left out of the part. An empty part gives next equal to
        // data_start.
        std::size_t next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string_view::npos) malformed_body();
        std::string_view data = body.substr(data_start, next - data_start);
        FilePart file;
        file.data = data;
        add_part(form, head, std::move(file), head.filename ? std::string() : std::string(data));
        // Skips the line end and the delimiter, which restores the position the loop expects. In
        // the example with "hi", next is 9 and pos becomes 9 + 2 + 3 = 14, at the final "--".
        pos = next + 2 + delimiter.size();
    }
}

// No match can start at this offset, so find can use it to say that the pattern does not occur.
constexpr std::uint64_t NOT_FOUND = UINT64_MAX;
// Part heads and text fields of a spooled form are read into memory; the file parts never are.
constexpr std::size_t MAX_PART_HEAD_BYTES = 64 * 1024;
// Limits one text field of a spooled form, and in small_body a whole spooled body, since both are
// loaded into a single string.
constexpr std::uint64_t MAX_TEXT_FIELD_BYTES = 1024 * 1024;

// Reads and searches a spooled body through one bounded buffer.
class SpoolScanner {
public:
    explicit SpoolScanner(const UploadSpool& spool) : size_(spool.size()) {
        file_ = std::fopen(spool.path().string().c_str(), "rb");
        // When the constructor throws, the destructor does not run, so the destructor can rely on
        // file_ being open.
        if (!file_) throw std::system_error(errno, std::generic_category(), "cannot read the upload");
    }
    ~SpoolScanner() { std::fclose(file_); }
    // The object owns its FILE handle; a copy would close the same handle twice.
    SpoolScanner(const SpoolScanner&) = delete;
    SpoolScanner& operator=(const SpoolScanner&) = delete;

    // Returns up to n bytes, cut at the end of the spool, and an empty string from the end
    // onwards. Callers can therefore ask for more than is left, and a short result means the end,
    // while a failed or short file read throws.
    std::string read_at(std::uint64_t offset, std::size_t n) {
        if (offset >= size_) return {};
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
        std::string out(n, '\0');
        if (!seek_to(file_, offset) || std::fread(out.data(), 1, n, file_) != n) {
            // fread can fall short without setting errno, for example when the file ends early, so
            // EIO stands in to keep the error code from meaning success.
            throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read the upload");
        }
        return out;
    }

    // Returns the absolute offset of the first match at or after from. Memory use stays near one
    // block, whatever the size of the spool.
    std::uint64_t find(std::string_view pattern, std::uint64_t from) {
        constexpr std::size_t BLOCK = 1024 * 1024;
        std::uint64_t pos = from;
        while (pos < size_) {
            // Reads pattern.size() - 1 bytes beyond the block, so that a match starting in its
            // last bytes is seen whole.
            std::string block = read_at(pos, BLOCK + pattern.size() - 1);
            if (block.size() < pattern.size()) return NOT_FOUND;
            auto hit = block.find(pattern);
            if (hit != std::string::npos) return pos + hit;
            // Successive reads overlap by pattern.size() - 1 bytes. With a 10-byte pattern a full
            // read is 1048585 bytes and pos moves on by 1048576, so a match across the seam is
            // found by one of the two reads. The size test above guarantees that pos moves by at
            // least one.
            pos += block.size() - (pattern.size() - 1);
        }
        return NOT_FOUND;
    }

private:
    std::FILE* file_ = nullptr;
    std::uint64_t size_;
};

// Does the work of parse_multipart on a file: part heads are read through a window, and for file
// parts only their place in the spool is recorded.
Form parse_spooled_multipart(const std::shared_ptr<const UploadSpool>& spool, const std::string& boundary) {
    Form form;
    SpoolScanner scan(*spool);
    const std::string delimiter = "--" + boundary;
    std::uint64_t pos = scan.find(delimiter, 0);
    if (pos == NOT_FOUND) malformed_body();
    pos += delimiter.size();
    while (true) {
        // The window starts just past a delimiter and must hold the part's whole head. A head that
        // does not end within it is refused as malformed, while the data after it may be of any
        // length.
        const std::string window = scan.read_at(pos, MAX_PART_HEAD_BYTES);
        const std::string_view view(window);
        if (view.substr(0, 2) == "--") return form;
        std::size_t w = 0;
        while (w < view.size() && (view[w] == ' ' || view[w] == '\t')) ++w;
        if (view.substr(w, 2) != "\r\n") malformed_body();
        w += 2;
        std::size_t headers_end = view.find("\r\n\r\n", w);
        if (headers_end == std::string_view::npos) {
            if (view.substr(w, 2) != "\r\n") malformed_body();
            headers_end = w - 2;
        }
        PartHead head = headers_end > w ? parse_part_headers(view.substr(w, headers_end - w)) : PartHead{};
        // headers_end counts from the start of the window, so pos is added to make it an offset in
        // the spool.
        const std::uint64_t data_start = pos + headers_end + 4;
        const std::uint64_t next = scan.find("\r\n" + delimiter, data_start);
        if (next == NOT_FOUND) malformed_body();
        const std::uint64_t length = next - data_start;
        FilePart file;
        std::string text_value;
        if (head.filename) {
            // Sharing ownership keeps the spool object alive as long as the form, or a copy of
            // this part, refers to it. FilePartReader later reads exactly the range given by
            // offset and size.
            file.spool = spool;
            file.offset = data_start;
            file.size = length;
        } else if (head.has_disposition) {
            // Tested before the read, because a part without a filename could be as long as the
            // whole spool.
            if (length > MAX_TEXT_FIELD_BYTES) throw HttpError(RefusalKind::too_large, "form-field-too-large");
            text_value = scan.read_at(data_start, static_cast<std::size_t>(length));
        }
        add_part(form, head, std::move(file), std::move(text_value));
        pos = next + 2 + delimiter.size();
    }
}

// The whole body of a request that is not a multipart form, spooled or not.
std::string small_body(const Request& request) {
    // A body already in memory is copied as it is; the size limit below applies to spooled bodies,
    // which would have to be loaded first.
    if (!request.spool) return std::string(request.body);
    if (request.spool->size() > MAX_TEXT_FIELD_BYTES) throw HttpError(RefusalKind::too_large, "request-body-too-large");
    SpoolScanner scan(*request.spool);
    return scan.read_at(0, static_cast<std::size_t>(request.spool->size()));
}

Form parse_urlencoded(std::string_view body) {
    Form form;
    for (const auto& pair : text::split(body, "&")) {
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // Splitting comes before decoding, so an escaped separator stays part of its text:
        // "a%26b=c+d" gives the key "a&b" and the value "c d". A pair without an equals sign
        // becomes a key with an empty value.
        std::string key = percent_decode(pair.substr(0, eq), true);
        std::string value = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1), true);
        // A repeated key keeps its last value, unlike Request::query, which returns the first:
        // "a=1&a=2" gives "2" here and "1" there.
        form.fields[key] = value;
    }
    return form;
}

// Python's urllib.parse.quote with "/" safe, for attachment names.
std::string url_quote(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" turns
    // into "%C3%A9". The unsigned type keeps c >> 4 within the 16 digits for bytes above 0x7F.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

RequestValidationError::RequestValidationError(json::Value list)
    : std::runtime_error("request validation failed"), errors(std::move(list)) {}

RequestValidationError RequestValidationError::missing(std::string_view where, std::string_view field) {
    return invalid(where, field, "field required", "value_error.missing");
}

// Builds a list with one error, whose loc names the source and then the field, such as ["body",
// "name"]. An empty field leaves just ["body"], for an error that concerns the body as a whole.
RequestValidationError RequestValidationError::invalid(std::string_view where, std::string_view field,
                                                       std::string_view msg, std::string_view type) {
    json::Value loc = json::Value::array({std::string(where)});
    if (!field.empty()) loc.push_back(std::string(field));
    json::Value item = json::Value::object();
    item["loc"] = loc;
    item["msg"] = std::string(msg);
    item["type"] = std::string(type);
    return RequestValidationError(json::Value::array({item}));
}

std::uint64_t Request::body_size() const { return spool ? spool->size() : body.size(); }

// The first header with the name wins. The view points into the request's own header list, so it
// must not outlive that entry.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view name) const {
    for (const auto& pair : text::split(query_string, "&")) {
        auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq), true) != name) continue;
        return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
    auto it = params.find(name);
    // The name must be one that stands in braces in the matched route's pattern. A wrong name is
    // an error in the handler, so it is not reported as a validation error of the request.
    if (it == params.end()) throw std::out_of_range("no path parameter " + std::string(name));
    return it->second;
}

Response Response::json(const json::Value& value, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = json::write_compact(value);
    return r;
}

Response Response::error(int status, std::string_view detail, std::string_view code) {
    json::Value body = json::Value::object();
    body["detail"] = std::string(detail);
    body["code"] = std::string(code);
    return json(body, status);
}

Response Response::text(std::string body, std::string content_type, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::file_download(std::filesystem::path path, std::string content_type, std::string attachment_name) {
    Response r;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    if (!attachment_name.empty()) {
        std::string quoted = url_quote(attachment_name);
        // If quoting changed nothing, the name holds no quote, backslash or control character and
        // can stand between plain quotes. Otherwise the encoded form is sent: "plate 1.3mf"
        // becomes filename*=utf-8''plate%201.3mf.
        r.headers.emplace_back("Content-Disposition", quoted == attachment_name
                                                          ? "attachment; filename=\"" + attachment_name + "\""
                                                          : "attachment; filename*=utf-8''" + quoted);
    }
    r.file = std::move(path);
    return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
    // Removes every header of that name, whatever its case, so exactly one is left afterwards. It
    // must come before the move below, which takes the name's text away.
    remove_header(name);
    headers.emplace_back(std::move(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

Response internal_error_response() {
    // A fixed text with the same two keys as Response::error, so this answer does not depend on
    // the JSON writer.
    return Response::text(R"({"detail":"Internal Server Error","code":"internal-error"})", "application/json", 500);
}

// Rethrows the stored exception to sort it by type. An exception of a type not caught here passes
// on to the caller.
Response response_for_exception(std::exception_ptr error, Language language) {
    try {
        std::rethrow_exception(error);
    } catch (const Refusal& e) {
        return refusal_response(e, language);
    } catch (const RequestValidationError& e) {
        json::Value body = json::Value::object();
        body["detail"] = e.errors;
        body["code"] = "request-invalid";
        return Response::json(body, 422);
    }
}

// For a part in memory, rest_ is a view of the part's data, which must outlive the reader. For a
// spooled part each reader opens the file itself, so several readers keep separate positions.
FilePartReader::FilePartReader(const FilePart& part) : rest_(part.data) {
    if (!part.spool) return;
    spool_file_ = std::fopen(part.spool->path().string().c_str(), "rb");
    if (!spool_file_ || !seek_to(spool_file_, part.offset)) {
        // Saved first, because fclose may change errno. The file is closed here since the
        // destructor does not run after a throwing constructor.
        int error = errno;
        if (spool_file_) std::fclose(std::exchange(spool_file_, nullptr));
        throw std::system_error(error, std::generic_category(), "cannot read the upload");
    }
    spool_left_ = part.size;
}

FilePartReader::~FilePartReader() {
    if (spool_file_) std::fclose(spool_file_);
}

// Returns the next piece, and an empty view at the end of the part. For a spooled part the view
// points into buffer_, so the next call invalidates it. A spooled part of 10 bytes read with
// max_bytes 4 gives 4, 4, 2 and then 0 bytes.
std::string_view FilePartReader::read(std::size_t max_bytes) {
    if (spool_file_) {
        // Capped by what is left of this part, since the spool goes on after it with the next
        // delimiter and possibly further parts.
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, spool_left_));
        buffer_.resize(n);
        if (n > 0 && std::fread(buffer_.data(), 1, n, spool_file_) != n) {
            throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read the upload");
        }
        spool_left_ -= n;
        return buffer_;
    }
    std::string_view chunk = rest_.substr(0, std::min(max_bytes, rest_.size()));
    rest_.remove_prefix(chunk.size());
    return chunk;
}

const std::string& Form::required_text(std::string_view name) const {
    auto it = fields.find(name);
    if (it == fields.end()) throw RequestValidationError::missing("body", name);
    return it->second;
}

std::string Form::text_or(std::string_view name, std::string_view fallback) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string(fallback) : it->second;
}

// The fallback serves only an absent field. A value that is present but cannot be read as yes or
// no is refused, not replaced.
bool Form::boolean_or(std::string_view name, bool fallback) const {
    auto it = fields.find(name);
    if (it == fields.end()) return fallback;
    auto value = text::yes_or_no(it->second);
    if (!value) {
        throw RequestValidationError::invalid("body", name, "value could not be parsed to a boolean", "type_error.bool");
    }
    return *value;
}

const FilePart& Form::required_file(std::string_view name) const {
    auto it = files.find(name);
    if (it != files.end()) return it->second;
    // A text field of that name means that the client sent the wrong kind of part, which gets a
    // different message from a missing one.
    if (fields.count(name)) throw RequestValidationError::invalid("body", name, "Expected UploadFile", "value_error");
    throw RequestValidationError::missing("body", name);
}

Form parse_form(const Request& request) {
    std::string content_type(request.header("Content-Type").value_or(""));
    std::string media = text::lower(text::trim(content_type.substr(0, content_type.find(';'))));
    if (media == "multipart/form-data") {
        auto params = header_params(content_type);
        auto it = params.find("boundary");
        if (it == params.end() || it->second.empty()) malformed_body();
        if (request.spool) return parse_spooled_multipart(request.spool, it->second);
        return parse_multipart(request.body, it->second);
    }
    if (media == "application/x-www-form-urlencoded") return parse_urlencoded(small_body(request));
    // Any other content type, or none, gives an empty form, so the client hears of it through the
    // missing-field errors of required_text and required_file.
    return Form{};
}

json::Value json_body(const Request& request) {
    json::Value value;
    // Kept outside the try block, so that a size refusal or a read error from small_body is not
    // reported as invalid JSON.
    const std::string text = small_body(request);
    try {
        value = json::parse(text);
    } catch (const std::exception&) {
        throw RequestValidationError::invalid("body", "", "invalid JSON body", "value_error.jsondecode");
    }
    if (!value.is_object()) throw RequestValidationError::invalid("body", "", "value is not a valid dict", "type_error.dict");
    return value;
}

std::string required_json_text(const json::Value& body, std::string_view field) {
    auto it = body.find(std::string(field));
    // A field set to null counts as missing. Numbers are accepted and turned into text below,
    // while booleans, arrays and objects are refused.
    if (it == body.end() || it->is_null()) throw RequestValidationError::missing("body", field);
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return json::text_form(*it);
    throw RequestValidationError::invalid("body", field, "str type expected", "type_error.str");
}

bool query_boolean_or(const Request& request, std::string_view name, bool fallback) {
    auto raw = request.query(name);
    if (!raw) return fallback;
    auto value = text::yes_or_no(*raw);
    if (!value) {
        throw RequestValidationError::invalid("query", name, "value could not be parsed to a boolean", "type_error.bool");
    }
    return *value;
}

namespace {

// Blocking work yields the processor to the event loop: when every core is busy converting, a health check or
// a small request still gets its answer at once. On Linux the nice value is per thread.
void lower_this_thread_priority() {
#if defined(__linux__)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), WORKER_NICE);
#endif
}

}  // namespace

Workers::Workers(std::size_t threads) : pool_(threads) {
    // One task per thread, each held until all have started, so that every thread takes exactly one.
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) {
        // Each task holds its own share of the latch, because the constructor returns without
        // waiting for the tasks.
        asio::post(pool_, [started] {
            lower_this_thread_priority();
            started->arrive_and_wait();
        });
    }
}
// Joining waits for the work already queued, whereas the pool's own destructor would stop it and
// could drop tasks not yet started.
Workers::~Workers() { join(); }
void Workers::join() { pool_.join(); }

void Router::add(std::string method, std::string pattern, SyncHandler handler, Execution execution) {
    Route route;
    route.method = std::move(method);
    route.segments = path_segments(pattern);
    route.sync = std::move(handler);
    route.execution = execution;
    routes_.push_back(std::move(route));
}

// The handler goes into async instead of sync, and the execution is fixed to the event loop, so
// such a handler must not block.
void Router::add_async(std::string method, std::string pattern, AsyncHandler handler) {
    Route route;
    route.method = std::move(method);
    route.segments = path_segments(pattern);
    route.async = std::move(handler);
    route.execution = Execution::EventLoop;
    routes_.push_back(std::move(route));
}

// Tries the routes in the order they were added and takes the first that fits, so a literal path
// such as /jobs/latest must be added before /jobs/{id}. The returned pointer refers to an entry of
// routes_ and is null unless the outcome is Matched.
std::pair<Router::Outcome, const Router::Route*> Router::find(Request& request) const {
    const auto segments = path_segments(request.path);
    bool path_matched = false;
    for (const auto& route : routes_) {
        if (route.segments.size() != segments.size()) continue;
        // Collected afresh for each route, so a route that fails halfway leaves nothing behind;
        // the request is changed only on a full match.
        std::map<std::string, std::string, std::less<>> params;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            const std::string& want = route.segments[i];
            if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
                if (segments[i].empty()) ok = false;
                else params[want.substr(1, want.size() - 2)] = segments[i];
            } else if (want != segments[i]) {
                ok = false;
            }
        }
        if (!ok) continue;
        // A HEAD request may be served by a GET route, so GET routes need no second entry.
        bool method_ok = route.method == request.method || (request.method == "HEAD" && route.method == "GET");
        if (!method_ok) {
            // The search goes on, because a later route may have the same path with the right
            // method. The flag only decides between WrongMethod and NoRoute at the end.
            path_matched = true;
            continue;
        }
        request.params = std::move(params);
        return {Outcome::Matched, &route};
    }
    return {path_matched ? Outcome::WrongMethod : Outcome::NoRoute, nullptr};
}

// Decodes in one pass, so decoded text is not decoded again: "%2541" gives "%41". A percent sign
// without two hex digits after it is kept as it stands, as in "100%" or "%zz".
std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        // Only a literal plus sign becomes a space. An escaped one was handled above, so with
        // plus_as_space "a%2Bb+c" gives "a+b c".
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

}  // namespace plyv::service
