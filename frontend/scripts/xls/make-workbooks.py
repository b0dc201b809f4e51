#!/usr/bin/python3
"""Saves book.fods as Excel 97-2003 workbooks with the spreadsheet program: OUT/book.xls and a
password-protected OUT/locked.xls, and that workbook as Excel 5.0/95 with Gnumeric's converter (the
spreadsheet program reads that format but no longer writes it): OUT/book95.xls. Used by the XLS reader's
tests: /usr/bin/python3 make-workbooks.py OUT (Debian's python, which has uno)"""
import os
import subprocess
import sys
import tempfile
import time

import uno
from com.sun.star.beans import PropertyValue


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def main(out):
    here = os.path.dirname(os.path.abspath(__file__))
    profile = tempfile.mkdtemp(prefix="xls-profile-")
    pipe = "xlsfixtures%d" % os.getpid()
    # its own profile and home, so the user's settings are never read or written
    env = dict(os.environ, HOME=profile)
    office = subprocess.Popen(
        ["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--invisible", "--norestore",
         "--nologo", "--accept=pipe,name=%s;urp;" % pipe],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        ctx = None
        for _ in range(600):
            try:
                ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except Exception:
                if office.poll() is not None:
                    raise SystemExit("soffice exited before it answered")
                time.sleep(0.1)
        if ctx is None:
            raise SystemExit("soffice did not answer")
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        # A program that answers on its pipe may still be setting up its new profile: until then a
        # load gives no document and says nothing, so it is asked again while the program runs.
        doc = None
        for _ in range(600):
            doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.join(here, "book.fods")), "_blank",
                                               0, (prop("Hidden", True),))
            if doc is not None:
                break
            if office.poll() is not None:
                raise SystemExit("soffice exited before it opened book.fods")
            time.sleep(0.1)
        if doc is None:
            raise SystemExit("soffice did not open book.fods within 60 s")
        doc.calculateAll()
        target = lambda name: uno.systemPathToFileUrl(os.path.join(os.path.abspath(out), name))
        doc.storeToURL(target("book.xls"), (prop("FilterName", "MS Excel 97"),))
        doc.storeToURL(target("locked.xls"), (prop("FilterName", "MS Excel 97"), prop("Password", "секрет")))
        doc.close(True)
        try:
            desktop.terminate()
        except Exception:
            pass  # the bridge closes as the program quits
    finally:
        try:
            office.wait(timeout=20)
        except subprocess.TimeoutExpired:
            office.kill()
    subprocess.run(["ssconvert", "--export-type=Gnumeric_Excel:excel_biff7", os.path.join(out, "book.xls"),
                    os.path.join(out, "book95.xls")], env=env, check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main(sys.argv[1])
