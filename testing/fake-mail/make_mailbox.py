#!/usr/bin/env python3
"""Writes a Maildir of test messages made with Python's email package, for the test IMAP server.

usage: make_mailbox.py MAILDIR [--bulk N]

Without --bulk: a small set of real-world shapes (Russian subjects, attachments, nested
multiparts, broken encodings, an inline image) in INBOX and a message in each special folder.
With --bulk N: N plain messages in INBOX (for the listing benchmark).
"""
import os
import sys
import time
from email.message import EmailMessage
from email.utils import format_datetime, make_msgid, parsedate_to_datetime
from datetime import datetime, timezone, timedelta

PNG = bytes.fromhex('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201b9cc2f2e0000000049454e44ae426082')


def folder(root, name):
    path = root if name == 'INBOX' else os.path.join(root, '.' + name)
    for sub in ('cur', 'new', 'tmp'):
        os.makedirs(os.path.join(path, sub), exist_ok=True)
    return path


def store(root, name, msg, flags='', when=None, n=[0]):
    n[0] += 1
    data = msg if isinstance(msg, bytes) else msg.as_bytes()
    path = folder(root, name)
    file = os.path.join(path, 'cur', f'{int(time.time())}.{n[0]:06d}.test:2,{flags}')
    with open(file, 'wb') as f:
        f.write(data)
    # The server takes a message's arrival time from its file.
    if when is not None:
        os.utime(file, (when.timestamp(), when.timestamp()))


def when(msg):
    return parsedate_to_datetime(msg['Date'])


def base(subject, day):
    m = EmailMessage()
    m['From'] = 'Анна Петрова <anna@example.org>'
    m['To'] = 'user@example.com, Bob <bob@example.net>'
    m['Subject'] = subject
    m['Date'] = format_datetime(datetime(2024, 3, day, 9, 0, tzinfo=timezone(timedelta(hours=3))))
    m['Message-ID'] = make_msgid(domain='example.org')
    return m


def fixtures(root):
    plain = base('Счёт за март', 5)
    plain.set_content('Добрый день!\nСчёт во вложении.\n')
    plain.add_attachment(b'a,b\n1,2\n', maintype='text', subtype='csv', filename='счёт.csv')
    store(root, 'INBOX', plain, 'S', when(plain))

    alt = base('HTML and text', 6)
    alt.set_content('plain body')
    alt.add_alternative('<html><body><p>html <b>body</b></p><img src="cid:logo@x"></body></html>', subtype='html')
    alt.get_payload()[1].add_related(PNG, maintype='image', subtype='png', cid='<logo@x>')
    store(root, 'INBOX', alt, 'F', when(alt))

    nested = base('Вложенные части', 7)
    nested.set_content('outer text')
    inner = base('inner message', 1)
    inner.set_content('inner text')
    nested.add_attachment(inner)
    nested.add_attachment(b'\x00\x01binary', maintype='application', subtype='zip')
    store(root, 'INBOX', nested, '', when(nested))

    broken = (b'From: x@example.org\r\nTo: user@example.com\r\nSubject: =?koi8-r?B?8NLJ18XU?= broken\r\n'
              b'Date: Mon, 1 Jan 2024 03:00:00 +0300\r\nMIME-Version: 1.0\r\n'
              b'Content-Type: multipart/mixed; boundary="b1"\r\n\r\n--b1\r\n'
              b'Content-Type: text/plain; charset=x-unknown-charset\r\n\r\nhello \xff\xfe\r\n--b1\r\n'
              b'Content-Type: application/octet-stream; name="bad.bin"\r\nContent-Transfer-Encoding: base64\r\n\r\n'
              b'@@not base64!!\r\n--b1--\r\n')
    store(root, 'INBOX', broken, '', datetime(2024, 1, 1, tzinfo=timezone.utc))

    for name, subject in (('Sent', 'Отправленное'), ('Junk', 'Spam offer'), ('Trash', 'Old'), ('Archive', 'Kept')):
        m = base(subject, 8)
        m.set_content('in ' + name)
        store(root, name, m, 'S', when(m))


def bulk(root, count):
    for i in range(count):
        m = base(f'Письмо номер {i}', 1 + i % 28)
        m.set_content(f'body {i}\n')
        store(root, 'INBOX', m, 'S' if i % 3 else '', when(m))


if __name__ == '__main__':
    root = sys.argv[1]
    folder(root, 'INBOX')
    if len(sys.argv) > 3 and sys.argv[2] == '--bulk':
        bulk(root, int(sys.argv[3]))
    else:
        fixtures(root)
