// The outside world of the page tests, as real servers on loopback: the service (WebSocket), a printer (TCP
// echo), the update manifest (HTTP), and optionally SSDP announcements of a printer. Prints one JSON line
// with the addresses, then one JSON line per registration the service receives; ends when stdin closes.
//
//   ui_fixture [--reject TEXT] [--manifest JSON] [--ssdp-name NAME --ssdp-model MODEL --ssdp-ip IP]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "support/fake_printer.hpp"
#include "support/fake_service.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tolvane;
using namespace tolvane::testing;

namespace {

std::mutex out_mutex;

void emit(const json::object& line) {
  std::lock_guard lock(out_mutex);
  std::cout << json::serialize(line) << std::endl;
}

// Answers every request with the manifest, plain HTTP (the bridge's fetch accepts http:// for tests).
class ManifestServer {
 public:
  explicit ManifestServer(std::string body) : body_(std::move(body)) {
    thread_ = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n", ec);
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
        asio::write(socket, asio::buffer(response), ec);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~ManifestServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.detach();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::string body_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

std::string ssdp_notify(const std::string& ip, const std::string& name, const std::string& model) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nLocation: " + ip +
         "\r\nNT: urn:bambulab-com:device:3dprinter:1\r\nUSN: 01P00UITEST0001\r\nDevModel.bambu.com: " + model +
         "\r\nDevName.bambu.com: " + name + "\r\nDevSignal.bambu.com: -40\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> reject, manifest, ssdp_name;
  std::string ssdp_model = "C12", ssdp_ip = "10.77.0.50";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--reject") reject = value;
    else if (option == "--manifest") manifest = value;
    else if (option == "--ssdp-name") ssdp_name = value;
    else if (option == "--ssdp-model") ssdp_model = value;
    else if (option == "--ssdp-ip") ssdp_ip = value;
    else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }

  FakeService service;
  service.set_auto_register(!reject);
  FakePrinter printer(FakePrinter::Mode::echo);
  ManifestServer manifest_server(manifest.value_or(R"({"version":"0.0.1"})"));

  std::atomic<bool> running = true;
  std::thread announcer;
  if (ssdp_name) {
    // Repeated while the fixture lives: the scan listens for a few seconds whenever the page asks.
    announcer = std::thread([&] {
      asio::io_context io;
      // Sent to the host's own LAN address, so that it comes from the LAN: the scan ignores other senders.
      asio::ip::udp::socket route(io, asio::ip::udp::v4());
      route.connect({asio::ip::make_address(ssdp_ip), 9});
      const auto own_address = route.local_endpoint().address();
      asio::ip::udp::socket socket(io, asio::ip::udp::v4());
      const std::string datagram = ssdp_notify(ssdp_ip, *ssdp_name, ssdp_model);
      while (running) {
        for (unsigned short port : {1900, 1990, 2021}) {
          boost::system::error_code ignored;
          socket.send_to(asio::buffer(datagram), {own_address, port}, 0, ignored);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }

  emit({{"service", service.url()},
        {"printer_port", printer.port()},
        {"manifest", "http://127.0.0.1:" + std::to_string(manifest_server.port()) + "/api/bridge/update"}});

  std::thread watcher([&] {
    while (running) {
      auto message = service.next_control(std::chrono::milliseconds(200));
      if (!message) continue;
      if (auto* registration = std::get_if<protocol::Register>(&*message)) {
        emit({{"register", registration->token}, {"printers", registration->printers.size()}});
        if (reject) service.send(protocol::Error{*reject});
      }
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  running = false;
  watcher.join();
  if (announcer.joinable()) announcer.join();
  return 0;
}
