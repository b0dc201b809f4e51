#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) for the sending tests: implicit TLS from the first byte, XOAUTH2
checked against the mail stand-in's token endpoint, and every accepted message recorded as one
JSON line. Like a provider's submission server it can file a copy into a Maildir folder (the Sent
folder of the test's dovecot). Prints "PORT <n>" once it listens; ends when stdin closes."""
import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import time
import urllib.parse
import urllib.request
import warnings

from aiosmtpd.smtp import MISSING, SMTP, AuthResult

# aiosmtpd itself still sets the session's old login field after every sign-in
warnings.filterwarnings("ignore", message="Session.login_data")


def token_owner(token_url, token):
    url = token_url + "?" + urllib.parse.urlencode({"access_token": token})
    try:
        with urllib.request.urlopen(url, timeout=5) as reply:
            return json.load(reply).get("email")
    except Exception:
        return None


def file_into_maildir(folder, data, owner):
    name = "%d.%d_%d.%s" % (time.time(), os.getpid(), time.monotonic_ns(), socket.gethostname())
    os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
    os.makedirs(os.path.join(folder, "new"), exist_ok=True)
    tmp = os.path.join(folder, "tmp", name)
    with open(tmp, "wb") as f:
        f.write(data)
    if owner:
        uid, gid = (int(n) for n in owner.split(":"))
        os.chown(tmp, uid, gid)
    os.rename(tmp, os.path.join(folder, "new", name))


class Handler:
    def __init__(self, args):
        self.args = args

    async def auth_XOAUTH2(self, server, args):
        # The response comes with the command (SASL-IR) or after an empty challenge.
        if len(args) >= 2:
            try:
                blob = base64.b64decode(args[1], validate=True)
            except Exception:
                return AuthResult(success=False, handled=False)
        else:
            blob = await server.challenge_auth("")
            if blob is MISSING:
                return AuthResult(success=False, handled=True)
        try:
            fields = blob.decode().split("\x01")
        except Exception:
            return AuthResult(success=False, handled=False)
        user = next((f[5:] for f in fields if f.startswith("user=")), "")
        bearer = next((f[12:] for f in fields if f.startswith("auth=Bearer ")), "")
        owner = await asyncio.get_running_loop().run_in_executor(None, token_owner, self.args.token_url, bearer)
        if not owner or owner.lower() != user.lower():
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=user)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse:
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.drop_after_data:
            server.transport.close()
            return "421 closing"
        record = {
            "user": session.auth_data,
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "data": base64.b64encode(envelope.original_content).decode(),
        }
        with open(self.args.record, "a") as f:
            f.write(json.dumps(record) + "\n")
        if self.args.sent_maildir:
            file_into_maildir(self.args.sent_maildir, envelope.original_content, self.args.maildir_owner)
        return "250 2.0.0 Ok: queued"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--token-url", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--sent-maildir")
    parser.add_argument("--maildir-owner", help="uid:gid of the files filed into --sent-maildir")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--drop-after-data", action="store_true")
    args = parser.parse_args()

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Handler(args)
    loop = asyncio.get_running_loop()
    # The whole connection is TLS, so AUTH needs no STARTTLS first.
    server = await loop.create_server(
        lambda: SMTP(handler, hostname="localhost", auth_require_tls=False, auth_exclude_mechanism=["LOGIN", "PLAIN"]),
        "127.0.0.1", 0, ssl=context)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
