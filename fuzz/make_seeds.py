#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/: small valid inputs of each
kind plus the shapes that matter (extended file names, duplicated archive
entries). Inputs that once crashed a target are added by hand beside them
and are never regenerated. Run from this directory: python3 make_seeds.py"""
import io
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
OFFICE = os.path.join(HERE, "..", "libs", "file_inspector", "tests", "fixtures", "office")
KEY = "sk-ABCDEFGHIJKLMNOPQRSTUVWX"


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def zip_of(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return buf.getvalue()


def dup_zip(entries):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # zipfile warns about the duplicated name
        return zip_of(entries)


W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def word(text):
    return f'<w:document {W}><w:body><w:p><w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p></w:body></w:document>'


RELS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def rels(items):
    body = "".join(f'<Relationship Id="{i}" Type="{RELS}/{t}" Target="{g}"/>' for i, t, g in items)
    return f'<Relationships xmlns="{PKG}">{body}</Relationships>'


def docx(text):
    return zip_of([("[Content_Types].xml", "<Types/>"), ("word/document.xml", word(text))])


def xlsx():
    ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    return zip_of([
        ("_rels/.rels", rels([("rId1", "officeDocument", "xl/workbook.xml")])),
        ("xl/workbook.xml", f'<workbook xmlns="{ns}" xmlns:r="{RELS}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", rels([("rId1", "worksheet", "worksheets/sheet1.xml"), ("rId2", "sharedStrings", "sharedStrings.xml")])),
        ("xl/sharedStrings.xml", f'<sst xmlns="{ns}"><si><t>card</t></si><si><r><t>a</t></r><rPh><t>p</t></rPh></si></sst>'),
        ("xl/worksheets/sheet1.xml", f'<worksheet xmlns="{ns}"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c>'
                                     f'<c r="B1"><v>4111111111111111</v></c><c r="C1" t="inlineStr"><is><t>x</t></is></c></row>'
                                     f'<row r="3"><c r="XFD3" t="b"><v>1</v></c></row></sheetData></worksheet>'),
    ])


def pptx():
    p = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
    slide = (f'<p:sld {p}><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:txBody>'
             f'<a:p><a:r><a:t>Title</a:t></a:r></a:p></p:txBody></p:sp><p:grpSp><p:sp><p:txBody><a:p><a:r><a:t>g</a:t></a:r>'
             f'<a:br/></a:p></p:txBody></p:sp></p:grpSp></p:spTree></p:cSld></p:sld>')
    return zip_of([
        ("_rels/.rels", rels([("rId1", "officeDocument", "ppt/presentation.xml")])),
        ("ppt/presentation.xml", f'<p:presentation {p} xmlns:r="{RELS}"><p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>'),
        ("ppt/_rels/presentation.xml.rels", rels([("rId1", "slide", "slides/slide1.xml")])),
        ("ppt/slides/slide1.xml", slide),
        ("ppt/slides/_rels/slide1.xml.rels", rels([("rId1", "notesSlide", "../notesSlides/n1.xml")])),
        ("ppt/notesSlides/n1.xml", slide.replace("p:sld", "p:notes")),
    ])


def odf(mime, body):
    content = ('<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"><office:body>' + body +
               '</office:body></office:document-content>')
    return zip_of([("mimetype", mime), ("META-INF/manifest.xml", "<manifest/>"), ("content.xml", content)])


def epub():
    return zip_of([
        ("mimetype", "application/epub+zip"),
        ("META-INF/container.xml", '<container xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
                                   '<rootfile full-path="OEBPS/c.opf"/></rootfiles></container>'),
        ("OEBPS/c.opf", '<package xmlns="http://www.idpf.org/2007/opf"><metadata><title>T</title></metadata><manifest>'
                        '<item id="a" href="a%20b.xhtml" media-type="application/xhtml+xml"/></manifest>'
                        '<spine><itemref idref="a"/></spine></package>'),
        ("OEBPS/a b.xhtml", '<html xmlns="http://www.w3.org/1999/xhtml"><body><h1>H</h1><p>t <b>b</b></p>'
                            '<ul><li>x</li></ul><table><tr><td>1</td></tr></table></body></html>'),
    ])


def pdf(text):
    content = f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET"
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
            f"<< /Length {len(content)} >>\nstream\n{content}\nendstream",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = "%PDF-1.4\n"
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += f"{i + 1} 0 obj\n{o}\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objs) + 1}\n0000000000 65535 f \n" + "".join(f"{o:010d} 00000 n \n" for o in offsets)
    out += f"trailer\n<< /Size {len(objs) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n"
    return out.encode()


EXT = ["pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub", "rtf", "doc", "xls", "ppt", "csv", "txt", "docm", "xlsb"]


def office(name):
    with open(os.path.join(OFFICE, name), "rb") as f:
        return f.read()


def main():
    S = "seeds"

    for i, doc in enumerate(['{"a":[1,-2,3.5e-7,true,false,null],"b":{"c":"\\u00e9\\ud83d\\ude00"}}', "[[[[]]]]",
                             '"x"', "18446744073709551615", "-9223372036854775808", '{"k":1,"k":2}', " 1e308 ", "-0"]):
        put("json", f"{S}-{i}", doc)

    defaults = ('{"capabilities":{"browser":true,"desktop_ai":false,"api_proxy":true,"office_upload":true},'
                '"applications":[{"id":"chat","match_domains":["chat.example"],"enabled":true,"upload":true,'
                '"prompt_scan":true,"response_scan":false,"connect_proxy":true}],"uploads":{"exe":"Block","png":"Allow"},'
                '"security":{"default_action":"Allow","detectors":{"Secret":true,"Pii":false},"actions":{"Secret":"Redact"},'
                '"unmaskable_file_action":"Block","paused_until_unix_secs":5},'
                '"custom_keywords":[{"pattern":"proj*","action":"Block","case_sensitive":false}],'
                '"rules":[{"name":"r","condition":{"And":[{"CategoryDetected":"Secret"},{"Not":"PublicAiApp"},'
                '{"RiskScoreAtLeast":70},{"Or":[{"RiskBandAtLeast":"high"},{"CategoryCountAtLeast":["Pii",2]}]}]},"action":"Block"}]}')
    put("policy", f"{S}-0", defaults)
    put("policy", f"{S}-1", "{}")

    put("config", f"{S}-0", '{"mcp_tool_policy":{"denied_tools":["a"],"allowed_tools":["b"],"max_calls_per_window":4,'
                            '"window_seconds":60},"audit_retention_days":90,"tenant_id":"t","upstream_base_url":"http://127.0.0.1:9",'
                            '"upstream_api_key":"","mcp_upstream_base_url":null,"providers":{"openai_api_key":"k",'
                            '"azure_openai":{"endpoint":"e","api_key":"k2","deployments":{"x":"1"}}}}')
    put("config", f"{S}-1", "{}")

    # First byte: bit 0 responses, bits 0-1 both set answers to HEAD, the rest the piece size.
    put("relay_http", f"{S}-0", b"\x00POST /v1/chat HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n")
    put("relay_http", f"{S}-1", b"\x0cPOST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n")
    put("relay_http", f"{S}-2", b"\x01HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end")
    put("relay_http", f"{S}-3", b"\x05HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n")
    put("relay_http", f"{S}-4", b"\x03HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")
    put("relay_http", f"{S}-5", b"\x00POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n\r\nabc")

    def form(parts, boundary="XB"):
        s = f"multipart/form-data; boundary={boundary}\n"
        for disp, ctype, body in parts:
            s += f"--{boundary}\r\nContent-Disposition: form-data; {disp}\r\n"
            if ctype:
                s += f"Content-Type: {ctype}\r\n"
            s += f"\r\n{body}\r\n"
        return s + f"--{boundary}--\r\n"

    put("multipart", f"{S}-0", form([('name="a"', "text/plain; charset=windows-1252", "caf\xe9"),
                                     ('name="f"; filename="a.docx"', "application/octet-stream", "PK")]))
    put("multipart", f"{S}-1", form([("name=\"f\"; filename*=UTF-8''r%C3%A9sum%C3%A9.docx", "", "x"),
                                     ("name=\"g\"; filename=\"c.png\"; filename*=ISO-8859-1'en'caf%E9.docx", "", "y"),
                                     ("name=\"h\"; filename*=\"utf-8''%ZZ%4\"", "", "z")]))
    put("multipart", f"{S}-2", 'multipart/form-data; boundary="a b"\npreamble\r\n--a b\r\n\r\nno headers\r\n--a b\r\n'
                               'Content-Disposition: form-data; name="x"\r\nContent-Type: text/plain; charset=shift_jis\r\n\r\n'
                               'unterminated')

    put("zip", f"{S}-0", zip_of([("a.txt", "stored"), ("dir/b.xml", "<x/>" * 50)], zipfile.ZIP_STORED))
    put("zip", f"{S}-1", zip_of([("a.txt", "deflated " * 20)]))
    put("zip", f"{S}-2", dup_zip([("word/document.xml", word("first")), ("other", "o"),
                                  ("word/document.xml", word("second " + KEY)), ("word/document.xml", "third")]))
    with open(os.path.join(HERE, "..", "libs", "file_inspector", "tests", "fixtures", "zip64.docx"), "rb") as f:
        put("zip", f"{S}-3", f.read())

    def ext(e, data):
        return bytes([EXT.index(e)]) + data

    put("extract", f"{S}-pdf", ext("pdf", pdf("Hello " + KEY)))
    put("extract", f"{S}-docx", ext("docx", docx("a &amp; b " + KEY)))
    put("extract", f"{S}-docx-dup", ext("docx", dup_zip([("word/document.xml", word("decoy")),
                                                          ("word/document.xml", word(KEY))])))
    put("extract", f"{S}-xlsx", ext("xlsx", xlsx()))
    put("extract", f"{S}-pptx", ext("pptx", pptx()))
    put("extract", f"{S}-odt", ext("odt", odf("application/vnd.oasis.opendocument.text",
                                              "<office:text><text:h>H</text:h><text:p>a<text:s text:c=\"2\"/>b</text:p>"
                                              "<text:list><text:list-item><text:p>i</text:p></text:list-item></text:list>"
                                              "</office:text>")))
    put("extract", f"{S}-ods", ext("ods", odf("application/vnd.oasis.opendocument.spreadsheet",
                                              '<office:spreadsheet><table:table table:name="T"><table:table-row '
                                              'table:number-rows-repeated="3"><table:table-cell table:number-columns-repeated="2">'
                                              "<text:p>r</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet>")))
    put("extract", f"{S}-odp", ext("odp", office("sample.odp")))
    put("extract", f"{S}-epub", ext("epub", epub()))
    put("extract", f"{S}-rtf", ext("rtf", b"{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\f0 caf\\'e9 \\u8364? "
                                          b"{\\*\\generator x}\\par line\\tab t}"))
    put("extract", f"{S}-doc", ext("doc", office("sample.doc")))
    put("extract", f"{S}-xls", ext("xls", office("sample.xls")))
    put("extract", f"{S}-csv", ext("csv", b"a,b\n1,2\n"))


if __name__ == "__main__":
    main()
