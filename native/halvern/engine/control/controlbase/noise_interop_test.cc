// The handshake and the record layer against an independent Noise
// implementation: python3-dissononce, its ChaCha20-Poly1305 subclassed to
// put the counter in the nonce big-endian, as this channel does. The Python
// peer connects to a loopback listener of the test and plays the initiator
// or the responder with fixed keys; ten records go each way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/hex.h"
#include "control/controlbase/controlbase_test_util.h"
#include "control/controlbase/handshake.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/crypto.h"
#include "runtime/task.h"

namespace halvern::controlbase {
namespace {

// Arguments are role, port, version, own private key, expected peer public key and ephemeral key,
// the keys in hex. A failed assert ends the script with a non-zero status, and "ok" is printed
// only after all records have passed. Python applies % and * from left to right, so record 2 is
// the formatted text three times over. The script sends its ten records before it reads any, and
// ExchangeRecords must keep the matching order and texts. The responder gets its ciphers as (recv,
// send), since the first split key belongs to the initiator's direction.
constexpr char kPeerScript[] = R"PY(
import socket, struct, sys
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.hash.blake2s import Blake2sHash

class BigEndianChaChaPoly(ChaChaPolyCipher):
    @staticmethod
    def _format_nonce(n):
        return b'\x00\x00\x00\x00' + struct.pack('>Q', n)

class FixedEphemeral(X25519DH):
    def __init__(self, eph):
        super().__init__()
        self.eph = eph
    def generate_keypair(self, privatekey=None):
        return super().generate_keypair(privatekey or PrivateKey(self.eph))

role, port, version = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
static, peer_static, eph = (bytes.fromhex(a) for a in sys.argv[4:7])
dh = FixedEphemeral(eph)
hs = HandshakeState(SymmetricState(CipherState(BigEndianChaChaPoly()), Blake2sHash()), dh)
prologue = b'Corvane Control Protocol v%d' % version
s = dh.generate_keypair(PrivateKey(static))

sock = socket.create_connection(('127.0.0.1', port))
def read_exactly(n):
    b = b''
    while len(b) < n:
        chunk = sock.recv(n - len(b))
        if not chunk:
            raise SystemExit('stream ended after %d of %d bytes' % (len(b), n))
        b += chunk
    return b

if role == 'initiator':
    hs.initialize(IKHandshakePattern(), True, prologue, s=s, rs=PublicKey(peer_static))
    msg = bytearray()
    hs.write_message(b'', msg)
    init = struct.pack('>HBH', version, 1, len(msg)) + bytes(msg)
    print(init.hex(), flush=True)
    sock.sendall(init)
    hdr = read_exactly(3)
    assert hdr[0] == 2, hdr
    send, recv = hs.read_message(read_exactly(struct.unpack('>H', hdr[1:])[0]), bytearray())
else:
    hs.initialize(IKHandshakePattern(), False, prologue, s=s)
    init = read_exactly(101)
    assert struct.unpack('>HBH', init[:5]) == (version, 1, 96), init[:5]
    hs.read_message(init[5:], bytearray())
    assert hs.rs.data == peer_static, 'initiator proved another key'
    msg = bytearray()
    recv, send = hs.write_message(b'', msg)
    sock.sendall(struct.pack('>BH', 2, len(msg)) + bytes(msg))

for i in range(10):
    ct = send.encrypt_with_ad(b'', b'from python %d ' % i * (i + 1))
    sock.sendall(struct.pack('>BH', 4, len(ct)) + ct)
for i in range(10):
    hdr = read_exactly(3)
    assert hdr[0] == 4, hdr
    pt = recv.decrypt_with_ad(b'', read_exactly(struct.unpack('>H', hdr[1:])[0]))
    assert pt == b'from velmora %d ' % i * (i + 1), pt
print('ok', flush=True)
)PY";

std::string Hex(std::span<const uint8_t> b) { return HexEncode(b); }

std::string PublicHex(const key::MachinePrivate& k) { return Hex(k.Public().UntypedBytes()); }
std::string PrivateHex(const key::MachinePrivate& k) { return Hex(k.UntypedBytes()); }

// Gives each test a listener, a directory with the script, and fixed keys for both roles. The
// tests differ in which side the script plays.
class NoiseInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interpreter is looked for first, then the import is tried, so a machine without either
    // skips these tests instead of failing them.
    if (access("/usr/bin/python3", X_OK) != 0 || nstest::Run({"/usr/bin/python3", "-c", "import dissononce"})) {
      // The skip returns from SetUp here, but TearDown still runs, with no listener and an empty
      // path. That is why it checks both.
      GTEST_SKIP() << "python3-dissononce is not installed (scripts/setup installs it)";
    }
    dir_ = std::filesystem::temp_directory_path() / ("hvnoise-" + nstest::UniqueSuffix());
    std::filesystem::create_directories(dir_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script is started.
    std::ofstream(dir_ / "peer.py") << kPeerScript;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; StartPeer asks the
    // listener which one it got.
    auto ln = netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0));
    ASSERT_TRUE(ln.ok()) << ln.error().Message();
    ln_ = *ln;
    eph_.fill(0x5a);
    // This is the X25519 clamping: the low three bits of the first byte are cleared, and in the
    // last byte the top bit is cleared and the next one set. Here 0x5a becomes 0x58 in the first
    // byte and stays 0x5a in the last.
    eph_[0] &= 248;
    eph_[31] = (eph_[31] & 127) | 64;
  }
  void TearDown() override {
    if (ln_) ln_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the Python peer in `role` and accepts its connection; its
  // output arrives in *output once `peer` is joined.
  std::shared_ptr<netio::Conn> StartPeer(const std::string& role, const std::string& static_hex,
                                         const std::string& peer_static_hex, Task* peer, Error* exit,
                                         std::string* output) {
    // The listener is already open, so the peer can connect before Accept is reached. The task
    // keeps the exit and output pointers, so the caller's variables must live until it is joined.
    const uint16_t port = ln_->LocalAddr().ip.port();
    *peer = Go("dissononce", [=, this] {
      *exit = nstest::Run({"/usr/bin/python3", (dir_ / "peer.py").string(), role, std::to_string(port), "148",
                           static_hex, peer_static_hex, Hex(eph_)},
                          output, {.timeout_seconds = 60});
    });
    auto c = ln_->Accept();
    // A failed accept gives a null pointer, which the tests check before they use the connection.
    return c.ok() ? *c : nullptr;
  }

  // Ten records each way: ours are checked by the peer, the peer's here.
  void ExchangeRecords(netio::Conn& c) {
    for (int i = 0; i < 10; i++) {
      std::string want;
      // Record i holds i + 1 copies of its text, so the lengths grow from 14 bytes to 140 and a
      // lost or swapped record shows up in the comparison.
      for (int j = 0; j <= i; j++) want += "from python " + std::to_string(i) + " ";
      std::string got(want.size(), '\0');
      ASSERT_FALSE(netio::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
      EXPECT_EQ(got, want);
    }
    // The order within a direction matters: each record is sealed under the next counter value,
    // and the peer counts along as it decrypts.
    for (int i = 0; i < 10; i++) {
      std::string msg;
      for (int j = 0; j <= i; j++) msg += "from velmora " + std::to_string(i) + " ";
      // The peer compares one decrypted record with the whole message, so a Write must not be
      // split. The longest message is 150 bytes, far below the 4077 a record can carry.
      ASSERT_TRUE(c.Write(msg).ok());
    }
  }

  std::filesystem::path dir_;
  std::shared_ptr<netio::Listener> ln_;
  wireguard::Key eph_{};
  // The first bytes 0xa8 and 0xb0 are multiples of 8, and the last bytes 0x41 and 0x42 have the
  // top bit clear and the next one set. Clamping therefore changes neither key, and both
  // implementations work with the same bytes.
  key::MachinePrivate client_key_ = MachineKeyFromHex("a8" + std::string(60, '3') + "41");
  key::MachinePrivate server_key_ = MachineKeyFromHex("b0" + std::string(60, '7') + "42");
};

TEST_F(NoiseInteropTest, TheirInitiatorOurResponder) {
  Task peer;
  Error exit;
  std::string output;
  std::shared_ptr<netio::Conn> raw =
      StartPeer("initiator", PrivateHex(client_key_), PublicHex(server_key_), &peer, &exit, &output);
  ASSERT_NE(raw, nullptr);
  uint8_t init[kInitiationSize];
  // Server expects the initiation as bytes already taken off the stream, so the 101 bytes are read
  // here.
  ASSERT_FALSE(netio::ReadFull(*raw, init));

  // The same keys and ephemeral give our initiator the same bytes.
  auto ours = ClientDeferred(client_key_, server_key_.Public(), 148, [this] { return eph_; });
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(Hex(init), Hex(ours->message));

  auto conn = Server(Background(), raw, server_key_, init);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ((*conn)->Peer(), client_key_.Public());
  ExchangeRecords(**conn);
  // The task writes exit and output, so they may be read only after this join.
  peer.Join();
  EXPECT_FALSE(exit) << exit.Message();
  // The peer printed the initiation it built, so finding it here shows that the bytes arrived
  // unchanged.
  EXPECT_NE(output.find(Hex(init)), std::string::npos) << output;
  EXPECT_NE(output.find("ok"), std::string::npos) << output;
  (*conn)->Close();
}

TEST_F(NoiseInteropTest, OurInitiatorTheirResponder) {
  Task peer;
  Error exit;
  std::string output;
  std::shared_ptr<netio::Conn> raw =
      StartPeer("responder", PrivateHex(server_key_), PublicHex(client_key_), &peer, &exit, &output);
  ASSERT_NE(raw, nullptr);
  // The script uses eph_ as the responder's ephemeral key, so ours is left to the random default;
  // passing eph_ here would give both ends the same one.
  auto init = ClientDeferred(client_key_, server_key_.Public(), 148);
  ASSERT_TRUE(init.ok());
  ASSERT_TRUE(raw->Write(std::span<const uint8_t>(init->message)).ok());
  // The peer sends its first records right behind the 51-byte response. The continuation must stop
  // exactly at the end of the response, or those records would be lost to the connection.
  auto conn = init->continuation(Background(), raw);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ExchangeRecords(**conn);
  peer.Join();
  EXPECT_FALSE(exit) << exit.Message();
  EXPECT_NE(output.find("ok"), std::string::npos) << output;
  (*conn)->Close();
}

}  // namespace
}  // namespace halvern::controlbase
