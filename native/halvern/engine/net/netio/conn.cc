#include "net/netio/conn.h"

#include "runtime/chan.h"

namespace halvern::netio {

const Error& ErrEOF() {
  static const Error& e = *new Error(Error::New("EOF"));
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}

const Error& ErrClosed() {
  static const Error& e = *new Error(Error::New("use of closed network connection"));
  return e;
}

const Error& ErrTimeout() {
  static const Error& e = *new Error(Error::New("i/o timeout"));
  return e;
}

Result<size_t> ReadContext(const Context& ctx, Conn& c, std::span<uint8_t> buf) {
  if (Error e = ctx.Err()) return e;
  // When ctx ends, wake the read by moving its deadline into the past. The
  // callback runs on its own task; `fired` tells us it has finished with `c`.
  DoneChan fired(0);
  auto stop = AfterFunc(ctx, [&c, fired] {
    (void)c.SetReadDeadline(Time::Unix(1, 0));
    fired.Close();
  });
  Result<size_t> r = c.Read(buf);
  if (stop()) return r;
  Unit u;
  fired.Recv(&u);
  (void)c.SetReadDeadline(Time());
  if (!r.ok() && Is(r.error(), ErrTimeout())) return ctx.Err();
  return r;
}

Error ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    Result<size_t> r = c.Read(buf.subspan(got));
    if (!r.ok()) {
      if (Is(r.error(), ErrEOF()) && got > 0) return ErrUnexpectedEOF();
      return r.error();
    }
    got += *r;
  }
  return Error();
}

}  // namespace halvern::netio
