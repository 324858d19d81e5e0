// Form bodies: multipart parts and URL-encoded fields as endpoints read them.
#include <gtest/gtest.h>

#include "backend/service/http.hpp"
#include "support/throws.hpp"

namespace plyv::service {
namespace {

// Request bodies are built in memory and handed straight to parse_form or json_body, with no
// server involved. The tests then read the fields back through the accessors endpoints use, which
// either return a value, fall back to a default or throw. Two kinds of failure are kept apart: a
// body that breaks the multipart format gives an HttpError with status 400, while a missing or
// ill-typed field gives a RequestValidationError whose list errors_of turns into text.
Request form_request(std::string content_type, const std::string& body) {
    static std::vector<std::string> keep;  // bodies outlive the views into them
    keep.push_back(body);
    Request r;
    r.method = "POST";
    r.headers.emplace_back("content-type", std::move(content_type));
    r.body = keep.back();
    return r;
}

// The 422 list a refused form answers with, as the page reads it.
template <typename Call>
std::string errors_of(Call&& call) {
    // The list is compared as compact JSON text, so the order of entries and keys counts as well
    // as their values.
    return testing::fact_of<RequestValidationError>(call, [](const RequestValidationError& e) {
        return json::write_compact(e.errors);
    });
}

// The file's content holds a line break and a line starting with two dashes, which a careless
// search for the delimiter would cut at. Only the line break directly before the real delimiter
// belongs to the delimiter and is dropped.
TEST(FormTest, MultipartFieldsAndFilesKeepTheirBytes) {
    const std::string body =
        "preamble to ignore\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"reference_profile\"\r\n\r\n"
        "U1 0.20mm\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\Users\\me\\say \\\"hi\\\".3mf\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n"
        "PK\x03\x04\r\n--not-the-boundary\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
        "\r\n"
        "--XyZ--\r\n";
    Form form = parse_form(form_request("multipart/form-data; boundary=\"XyZ\"", body));
    EXPECT_EQ(form.required_text("reference_profile"), "U1 0.20mm");
    // A field that is present but empty yields its empty text; the fallback is for absent fields
    // only.
    EXPECT_EQ(form.text_or("empty", "x"), "");
    EXPECT_EQ(form.text_or("absent", "{}"), "{}");
    const FilePart& file = form.required_file("file");
    // Only the escaped quotes are unescaped. The other backslashes are part of the sender's path
    // and stay.
    EXPECT_EQ(file.filename, "C:\\Users\\me\\say \"hi\".3mf");
    EXPECT_EQ(file.data, std::string_view("PK\x03\x04\r\n--not-the-boundary"));
    FilePartReader reader(file);
    EXPECT_EQ(reader.read(3), "PK\x03");
    // The part has 24 bytes; after the first 3, a request for 100 returns the remaining 21, and
    // the next read is empty, which marks the end.
    EXPECT_EQ(reader.read(100).size(), file.data.size() - 3);
    EXPECT_TRUE(reader.read(100).empty());
}

TEST(FormTest, BooleansTakeTheUsualFormsAndTextIsNotAFile) {
    const std::string body = "apply_rules=OFF&clamp_speeds=Yes&insert_swap_pauses=1&file=x.3mf&note=a+b%26c";
    Form form = parse_form(form_request("application/x-www-form-urlencoded", body));
    // Each fallback is the opposite of the expected value, so a field that was not understood
    // could not pass by accident.
    EXPECT_FALSE(form.boolean_or("apply_rules", true));
    EXPECT_TRUE(form.boolean_or("clamp_speeds", false));
    EXPECT_TRUE(form.boolean_or("absent", true));
    // The plus sign becomes a space, and %26 is decoded only after the body is split at "&", so it
    // does not start another field.
    EXPECT_EQ(form.text_or("note", ""), "a b&c");
    try {
        form.required_file("file");
        ADD_FAILURE() << "a text field passed as a file";
    } catch (const RequestValidationError& e) {
        EXPECT_EQ(e.errors[0]["loc"], json::parse(R"(["body","file"])"));
    }
}

TEST(FormTest, MalformedMultipartIsABadRequest) {
    // In turn: no delimiter, a part that is never closed, and a closed part whose header line has
    // no colon.
    for (const char* body : {"no delimiter at all", "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
                             "--B\r\nbroken header line\r\n\r\nx\r\n--B--"}) {
        try {
            parse_form(form_request("multipart/form-data; boundary=B", body));
            ADD_FAILURE() << body;
        } catch (const HttpError& e) {
            EXPECT_EQ(http_status(e.kind), 400);
            EXPECT_EQ(std::string(e.what()), "There was an error parsing the body");
        }
    }
    // A body of another kind simply has no fields, so required ones are reported missing.
    EXPECT_EQ(errors_of([] { parse_form(form_request("application/json", "{}")).required_text("page"); }),
              R"([{"loc":["body","page"],"msg":"field required","type":"value_error.missing"}])");
}

TEST(FormTest, JsonBodiesNameTheirMissingOrIllTypedMember) {
    Request r = form_request("application/json", R"({"yaml_text": ["not", "text"], "n": 5})");
    json::Value body = json_body(r);
    // A number is accepted and read as its text, whereas the list under yaml_text is a type error.
    EXPECT_EQ(required_json_text(body, "n"), "5");
    try {
        required_json_text(body, "yaml_text");
        ADD_FAILURE();
    } catch (const RequestValidationError& e) {
        EXPECT_EQ(json::write_compact(e.errors),
                  R"([{"loc":["body","yaml_text"],"msg":"str type expected","type":"type_error.str"}])");
    }
    EXPECT_EQ(errors_of([&] { required_json_text(body, "absent"); }),
              R"([{"loc":["body","absent"],"msg":"field required","type":"value_error.missing"}])");
    // Valid JSON that is not an object and text that is not JSON get different messages. Both are
    // located at "body" alone, as there is no member to blame.
    EXPECT_EQ(errors_of([] { json_body(form_request("application/json", "[1]")); }),
              R"([{"loc":["body"],"msg":"value is not a valid dict","type":"type_error.dict"}])");
    EXPECT_EQ(errors_of([] { json_body(form_request("application/json", "{oops")); }),
              R"([{"loc":["body"],"msg":"invalid JSON body","type":"value_error.jsondecode"}])");
}

}  // namespace
}  // namespace plyv::service
