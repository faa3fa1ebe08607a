// Asio is built in separate-compilation mode (BOOST_ASIO_SEPARATE_COMPILATION, set on the asio target): its
// non-template implementation, TLS included, is compiled here once instead of in every file that includes it.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
