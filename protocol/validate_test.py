#!/usr/bin/python3
"""The schema and the exchange check tell what the tool may answer from what
it may not."""

import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
loader = importlib.machinery.SourceFileLoader("validate", os.path.join(HERE, "validate"))
validate = importlib.util.module_from_spec(importlib.util.spec_from_loader("validate", loader))
loader.exec_module(validate)

with open(os.path.join(HERE, "velmorandi-tun.schema.json"), encoding="utf-8") as file:
    checker = validate.Checker(json.load(file))

IDLE = '{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,"switchProtection":false}'
START = json.dumps({"action": "start", "engine": "ruvo", "config": "{}"})

# The exit status of an exchange read from the daemon's socket in frames.
FRAME = "frame"
PADDED_PING = '{"action":"ping","pad":"' + "x" * 1_100_000 + '"}'

# (name, request, reply, exit status or FRAME, marked invalid, whether the exchange keeps the protocol)
CASES = [
    ("ping answered", '{"action":"ping"}', IDLE, 0, False, True),
    ("extra request members are ignored", '{"action":"ping","x":[1]}', IDLE, 0, False, True),
    ("a reply with a member too many", '{"action":"ping"}', IDLE[:-1] + ',"extra":1}', 0, False, False),
    ("a ping reply without switchProtection", '{"action":"ping"}',
     '{"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2}', 0, False, False),
    ("another action's success reply", '{"action":"ping"}', '{"ok":true,"running":true}', 0, False, False),
    ("ok given as a number", '{"action":"heartbeat"}', '{"ok":1,"running":true}', 0, False, False),
    ("register answered by the daemon's ping", '{"action":"register"}', IDLE, 0, False, True),
    ("service-status not installed", '{"action":"service-status"}', '{"ok":true,"status":0}\n', 0, False, True),
    ("service-status with an unknown status", '{"action":"service-status"}', '{"ok":true,"status":2}\n', 0, False, False),
    ("a second line feed after the reply", '{"action":"unregister"}', '{"ok":true}\n\n', 0, False, False),
    ("stop that claims to be running", '{"action":"stop"}', '{"ok":true,"running":true}', 0, False, False),
    ("startup-error carries log text as error", '{"action":"startup-error"}',
     '{"ok":true,"running":false,"error":"FATAL: anything at all"}', 0, False, True),
    ("tun-device names a utun device", '{"action":"tun-device"}', '{"ok":true,"device":"utun4"}', 0, False, True),
    ("tun-device names another device", '{"action":"tun-device"}', '{"ok":true,"device":"en0"}', 0, False, False),
    ("a known failure", START, '{"ok":false,"error":"Missing TUN switch"}', 0, False, True),
    ("a failure whose text nothing raises", START, '{"ok":false,"error":"Something went wrong"}', 0, False, False),
    ("a failure with a member too many", START, '{"ok":false,"error":"Missing TUN switch","running":false}', 0, False, False),
    ("a policy refusal with its path", START, '{"ok":false,"error":"TUN 服务不允许文件或脚本配置：proxies.0.path"}', 0, False, True),
    ("a communication failure with its code", '{"action":"ping"}',
     '{"ok":false,"error":"TUN 服务通信失败（-4099），请重新安装 TUN 服务后重试"}', 0, False, True),
    ("a communication failure without a code", '{"action":"ping"}',
     '{"ok":false,"error":"TUN 服务通信失败（），请重新安装 TUN 服务后重试"}', 0, False, False),
    ("start without its config", '{"action":"start","engine":"ruvo"}', '{"ok":false,"error":"Missing configuration"}', 0, False, False),
    ("... marked invalid", '{"action":"start","engine":"ruvo"}', '{"ok":false,"error":"Missing configuration"}', 0, True, True),
    ("a valid request marked invalid", '{"action":"ping"}', IDLE, 0, True, False),
    ("set-tun-dns with a number", '{"action":"set-tun-dns","enabled":1}',
     '{"ok":false,"error":"TUN core is not running or switch is invalid"}', 0, True, True),
    ("an unknown action may only fail", '{"action":"PING"}', IDLE, 0, True, False),
    ("an unknown action refused", '{"action":"PING"}', '{"ok":false,"error":"Unsupported command"}', 0, True, True),
    ("not JSON", 'ping', '{"ok":false,"error":"NSCocoaErrorDomain"}\n', 0, True, True),
    ("an array: status 65, nothing written", '[]', '', 65, True, True),
    ("an array answered", '[]', '{"ok":false,"error":"Invalid request"}', 0, True, False),
    ("over the size limit: status 65", '{"action":"ping","x":"' + "x" * 1_100_000 + '"}', '', 65, True, True),
    ("no reply at all", '{"action":"ping"}', '', 0, False, False),
    ("a reply that is not UTF-8", '{"action":"logs"}', b'{"ok":true,"logs":"\xff"}', 0, False, False),
    ("a good reply with exit status 1", '{"action":"ping"}', IDLE, 1, False, False),
    ("frame: ping answered", '{"action":"ping"}', IDLE, FRAME, False, True),
    ("frame: a line feed after the payload", '{"action":"ping"}', IDLE + "\n", FRAME, False, False),
    ("frame: another action's reply", '{"action":"ping"}', '{"ok":true,"running":true}', FRAME, False, False),
    ("frame: no action answered by a failure", '{}', '{"ok":false,"error":"Unsupported command"}', FRAME, False, True),
    ("frame: no action answered as a ping", '{}', IDLE, FRAME, False, False),
    ("frame: an array answered (no tool refuses it)", '[]', '{"ok":false,"error":"Invalid request"}', FRAME, False, True),
    ("frame: a start without config must fail", '{"action":"start","engine":"ruvo"}',
     '{"ok":true,"running":true}', FRAME, False, False),
    ("frame: a ping over the size limit must fail", PADDED_PING, IDLE, FRAME, False, False),
    ("frame: a failure whose text nothing raises", '{}', '{"ok":false,"error":"Too long"}', FRAME, False, False),
    ("frame: an empty payload", '{"action":"ping"}', '', FRAME, False, False),
]


def raw(value):
    return value if isinstance(value, bytes) else value.encode("utf-8")


class ExchangeTest(unittest.TestCase):
    def test_exchanges(self):
        for name, request, reply, status, invalid, keeps in CASES:
            with self.subTest(name):
                problems = (checker.check_frame(raw(request), raw(reply)) if status == FRAME else
                            checker.check(raw(request), raw(reply), status, invalid))
                self.assertEqual(keeps, not problems, problems)

    def test_recorded_exchanges_are_counted_and_named(self):
        # The command line as the end-to-end tests run it, on records as
        # sim/desktop/lib.sh and tests/tools/frame_client write them: a frame
        # record has a marker in place of an exit status.
        with tempfile.TemporaryDirectory() as directory:
            for index, (request, reply, last) in enumerate([('{"action":"ping"}', IDLE, ("status", "0\n")),
                                                            ('{"action":"ping"}', IDLE, ("frame", "")),
                                                            ('{"action":"stop"}', '{"ok":true,"running":true}',
                                                             ("status", "0\n"))]):
                record = os.path.join(directory, str(index))
                os.mkdir(record)
                for member, content in (("request", request), ("reply", reply), last):
                    with open(os.path.join(record, member), "w", encoding="utf-8") as file:
                        file.write(content)
            result = subprocess.run([sys.executable, os.path.join(HERE, "validate"), directory],
                                    capture_output=True, text=True, check=False)
            self.assertEqual(1, result.returncode, result.stderr)
            self.assertEqual(1, result.stdout.count("FAIL"), result.stdout)
            self.assertIn('{"action":"stop"}', result.stdout)


if __name__ == "__main__":
    unittest.main()
