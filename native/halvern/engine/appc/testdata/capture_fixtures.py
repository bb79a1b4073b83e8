# Regenerates the *.bin fixtures: dig asks dnsmasq through a relay that keeps
# each raw response. Usage: python3 capture_fixtures.py <this directory>
import socket, subprocess, sys, threading, time, os
out = sys.argv[1]
dm = subprocess.Popen(["/usr/sbin/dnsmasq","-k","-C","/dev/null","--no-resolv","--no-hosts","--port=53531",
  "--listen-address=127.0.0.1","--bind-interfaces","--pid-file",
  "--host-record=edge.cdn.test,192.0.2.10,2001:db8::10",
  "--cname=www.app.test,mid.app.test", "--cname=mid.app.test,edge.cdn.test",
  "--cname=v6.app.test,edge.cdn.test",
  "--txt-record=txt.app.test,hello", "--mx-host=app.test,mail.app.test,10"])
time.sleep(1)
relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); relay.bind(("127.0.0.1", 53532))
up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); up.settimeout(5)
captured = {}
def serve():
    while True:
        q, addr = relay.recvfrom(4096)
        up.sendto(q, ("127.0.0.1", 53531)); r, _ = up.recvfrom(65535)
        captured[cur[0]] = r
        relay.sendto(r, addr)
cur = [None]
threading.Thread(target=serve, daemon=True).start()
for name, qname, qtype in [("cname_chain_a","www.app.test","A"),("cname_aaaa","v6.app.test","AAAA"),
                           ("txt","txt.app.test","TXT"),("mx","app.test","MX")]:
    cur[0] = name
    print(subprocess.run(["dig","+norecurse","-p","53532","@127.0.0.1",qname,qtype,"+short"],capture_output=True,text=True).stdout)
    open(os.path.join(out, name + ".bin"), "wb").write(captured[name])
dm.terminate(); dm.wait()
