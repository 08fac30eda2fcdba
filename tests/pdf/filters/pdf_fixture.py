"""The smallest PDF file that holds some streams, for the filter fixtures: objects 1 and 2 are the
catalog and an empty page tree, the streams follow from object 3 on."""


def make_pdf(streams, referenced=False):
    """With referenced, the catalog lists the streams (/Streams), so that rewriting tools keep them."""
    refs = b" /Streams [%s]" % b" ".join(b"%d 0 R" % (i + 3) for i in range(len(streams))) if referenced else b""
    objs = [b"<< /Type /Catalog /Pages 2 0 R%s >>" % refs, b"<< /Type /Pages /Kids [] /Count 0 >>"]
    for dict_text, data in streams:
        objs.append(b"<< " + dict_text + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")
    return make_pdf_of_objects(objs)


def make_pdf_of_objects(objs, header=b"%PDF-1.5\n", trailer=b""):
    """Objects numbered from 1 (the first is the catalog) with a classic table."""
    out = bytearray(header)
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R%s >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, trailer, xref)
    return bytes(out)
