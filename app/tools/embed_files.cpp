// Build-time tool: turns the page build and the icons into constant tables of a generated source.
//   embed_files page <page folder> <output.cpp>
//       every file under the folder, brotli-compressed, as the table behind page_assets()
//   embed_files icons <output.cpp> <size>=<png file>...
//       the PNG files as they are, as the table behind icon_png()
// The output is rewritten only when its content changes, so an unchanged page recompiles nothing.
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_binary(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code ignored;
    if (fs::exists(path, ignored) && read_binary(path) == content) {
        return;
    }
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, path);
}

std::string compress(const std::string& bytes, const fs::path& source) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
        throw std::runtime_error("cannot compress " + source.string());
    }
    out.resize(size);
    return out;
}

void append_array(std::string& out, const std::string& name, const std::string& bytes) {
    out += "constexpr unsigned char " + name + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += i % 20 == 0 ? "\n    " : "";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
        out += ',';
    }
    out += bytes.empty() ? "0};\n" : "\n};\n";
}

// A C++ string literal holding `text` (a path of the page build).
std::string cpp_literal(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            const auto byte = static_cast<unsigned char>(c);
            out += {'\\', char('0' + (byte >> 6)), char('0' + ((byte >> 3) & 7)), char('0' + (byte & 7))};
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void embed_page(const fs::path& folder, const fs::path& output) {
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.emplace_back("/" + fs::relative(entry.path(), folder).generic_string(), entry.path());
        }
    }
    std::ranges::sort(files);
    if (std::ranges::find(files, std::string("/index.html"), &decltype(files)::value_type::first) ==
        files.end()) {
        throw std::runtime_error("the page build in " + folder.string() + " has no index.html");
    }

    std::string out = "// Generated at build time from the page build. Do not edit.\n"
                      "#include \"halvaro/app/page_assets.hpp\"\n\n"
                      "namespace halvaro::app {\nnamespace {\n\n";
    std::string rows;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string bytes = read_binary(files[i].second);
        const std::string name = "file_" + std::to_string(i);
        append_array(out, name, compress(bytes, files[i].second));
        rows += "    PageAsset{" + cpp_literal(files[i].first) + ", " + name + ", " +
                std::to_string(bytes.size()) + "},\n";
    }
    out += "\nconst PageAsset table[] = {\n" + rows +
           "};\n\n} // namespace\n\n"
           "std::span<const PageAsset> page_assets() { return table; }\n\n} // namespace halvaro::app\n";
    write_if_changed(output, out);
}

void embed_icons(const fs::path& output, const std::vector<std::string>& specs) {
    std::string out = "// Generated at build time from the rendered icons. Do not edit.\n"
                      "#include \"halvaro/app/icons.hpp\"\n\n"
                      "namespace halvaro::app {\nnamespace {\n\n";
    std::string cases;
    for (const std::string& spec : specs) {
        const auto equals = spec.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error("\"" + spec + "\" is not <size>=<png file>");
        }
        const std::string size = spec.substr(0, equals);
        const std::string name = "icon_" + size;
        append_array(out, name, read_binary(spec.substr(equals + 1)));
        cases.append("    case ").append(size).append(":\n        return ").append(name).append(";\n");
    }
    out += "\n} // namespace\n\nstd::span<const unsigned char> icon_png(int size) {\n    switch (size) {\n" +
           cases + "    default:\n        return {};\n    }\n}\n\n} // namespace halvaro::app\n";
    write_if_changed(output, out);
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "page") {
            embed_page(args[1], args[2]);
        } else if (args.size() >= 2 && args[0] == "icons") {
            embed_icons(args[1], {args.begin() + 2, args.end()});
        } else {
            std::cerr << "usage: embed_files page <page folder> <output.cpp>\n"
                         "       embed_files icons <output.cpp> <size>=<png file>...\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "embed_files: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
