#!/usr/bin/env bash
# Copies the real PDFs of the differential corpus out of Debian's documentation packages (which
# scripts/install-deps.sh installs) into a folder, uncompressing the gzipped ones.
# Usage: collect_real_pdfs.sh OUTDIR. Exit 1 when a listed file is missing.
set -euo pipefail

# Paths under /usr/share/doc, picked for many producers: pdfTeX of several ages, xdvipdfmx, dvipdfm,
# ReportLab, Prawn, Ghostscript, Acrobat Distiller, cairo, gropdf, ImageMagick, a spreadsheet's export.
# Each entry is PACKAGE:PATH, so a missing file names the package that installs it.
files=(
  r-doc-pdf:r-doc-pdf/manual/R-FAQ.pdf
  r-doc-pdf:r-doc-pdf/manual/R-intro.pdf
  r-doc-pdf:r-doc-pdf/manual/refman.pdf
  auto-multiple-choice-doc-pdf:auto-multiple-choice/auto-multiple-choice.en.pdf
  auto-multiple-choice-doc-pdf:auto-multiple-choice/auto-multiple-choice.ja.pdf
  auto-multiple-choice-doc-pdf:auto-multiple-choice/latex/sample-amc.pdf
  python-reportlab-doc:python-reportlab-doc/reportlab-userguide.pdf
  ruby-prawn-doc:ruby-prawn/manual.pdf.gz
  camlidl-doc:camlidl/camlidl-1.04.doc.pdf
  docbook-xsl-doc-pdf:docbook-xsl-doc-pdf/doc/reference.pdf.gz
  why3-doc-pdf:why3-doc-pdf/manual.pdf
  freefem-doc:freefem-doc/freefem.pdf
  siscone-doc-pdf:siscone-doc-pdf/pdf/refman.pdf.gz
  gri-pdf-doc:gri/gri.pdf.gz
  graphviz-doc:graphviz/pdf/dottyguide.pdf.gz
  graphviz-doc:graphviz/pdf/leftyguide.pdf.gz
  graphviz-doc:graphviz/pdf/dot.1.pdf.gz
  graphviz-doc:graphviz/pdf/dotguide.pdf.gz
  graphviz-doc:graphviz/pdf/Agraph.pdf.gz
  fonts-sil-charis:fonts-sil-charis/documentation/pdf/features.pdf.gz
  fonts-sil-charis:fonts-sil-charis/documentation/pdf/history.pdf.gz
  fonts-sil-charis:fonts-sil-charis/documentation/pdf/about.pdf.gz
  euslisp-doc:euslisp-doc/manual.pdf.gz
  euslisp-doc:euslisp-doc/jmanual.pdf.gz
  groff:groff-base/examples/mom/slide-demo.pdf.gz
  groff:groff-base/examples/mom/penguin.pdf.gz
  groff:groff-base/examples/mom/letter.pdf.gz
  groff:groff-base/pdf/pdfmark.pdf.gz
  groff:groff-base/pdf/automake.pdf.gz
  libraw1394-doc:libraw1394-dev/libraw1394.pdf.gz
  libtasn1-doc:libtasn1-doc/libtasn1.pdf
  shared-mime-info:shared-mime-info/shared-mime-info-spec.pdf
  zlib1g-dev:zlib1g-dev/crc-doc.1.0.pdf.gz
  bzip2-doc:bzip2/manual.pdf.gz
)

if [ $# -ne 1 ]; then
  echo "usage: collect_real_pdfs.sh OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
missing=0
for entry in "${files[@]}"; do
  package=${entry%%:*}
  f=${entry#*:}
  source=/usr/share/doc/$f
  target=$out/$(printf '%s' "${f%.gz}" | tr / _)
  if [ ! -f "$source" ]; then
    echo "missing: $source (install the package $package: scripts/install-deps.sh)" >&2
    missing=1
  elif [ "$source" != "${source%.gz}" ]; then
    gzip -dc "$source" >"$target"
  else
    cp "$source" "$target"
  fi
done
exit $missing
