// One installation of the engine as a program of its own, for the tests of what happens when its process
// is killed half-way and of what an installation holds: `install_engine_program DATA_DIR ARCHIVE_URL
// CHECKSUMS_URL CA_FILE EXTRACTOR_PATH` installs from the release at those https addresses (the CA's PEM
// file vouching for their server) into DATA_DIR, with the extractor looked for in EXTRACTOR_PATH, prints
// "installed" or the error's chain, then "peak resident bytes: OWN CHILDREN" (its own peak since it
// started, and the largest of the children it waited for), and exits with 0 or 1. The children's figure
// holds this program's own memory at the time each started, as a child holds its parent's pages until
// it runs its program, and this program is small.
#include <halvaro/core/engine_release.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/net/tls.hpp>
#include <halvaro/testing/resident_memory.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/resource.h>

namespace {

int install(int argc, char** argv) {
    using namespace halvaro;
    if (argc != 6) {
        std::cerr
            << "usage: install_engine_program DATA_DIR ARCHIVE_URL CHECKSUMS_URL CA_FILE EXTRACTOR_PATH\n";
        return 2;
    }
    std::ifstream ca_file(argv[4]);
    const std::string ca((std::istreambuf_iterator<char>(ca_file)), std::istreambuf_iterator<char>());
    auto trust = net::TlsTrust::from_pem(ca);
    if (!trust) {
        std::cerr << "the CA file does not load\n";
        return 2;
    }
    const core::OllamaSetup manager(
        "http://127.0.0.1:9",
        core::OllamaSetupOptions{.extractor_search_path = argv[5],
                                 .data_dir = argv[1],
                                 .release = core::EngineRelease{.archive_url = argv[2],
                                                                .checksums_url = argv[3],
                                                                .archive_name = "ollama-linux-amd64.tgz",
                                                                .hosts = {"127.0.0.1"},
                                                                .trust = *trust}});
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    std::future<support::Status> done =
        boost::asio::co_spawn(io, manager.install_ollama(pool.get_executor()), boost::asio::use_future);
    io.run();
    pool.join();
    const support::Status installed = done.get();
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::cout << (installed ? "installed" : installed.error().chain()) << '\n'
              << "peak resident bytes: " << testing::peak_resident_bytes() << ' '
              << static_cast<long long>(children.ru_maxrss) * 1024 << '\n'
              << std::flush;
    return installed ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return install(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "install_engine_program: " << error.what() << '\n';
        return 2;
    }
}
