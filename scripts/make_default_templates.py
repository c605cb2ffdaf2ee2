"""Writes the package's default Word main template and its logo picture (run once; the results are
committed): .venv/bin/python scripts/make_default_templates.py"""
import io
import pathlib
import subprocess

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from docx import Document  # noqa: E402
import pypandoc  # noqa: E402
from docx.enum.style import WD_STYLE_TYPE  # noqa: E402
from docx.shared import Mm, Pt  # noqa: E402

# The report's chapters, in order: one section template each in templates/sections.
CHAPTERS = ["experiment", "data", "validation", "parameters", "final_model", "feature_importance",
            "partial_dependence", "prediction_statistics", "alternative_models", "reproducibility", "versions",
            "appendix"]
TEMPLATES = pathlib.Path(__file__).resolve().parent.parent / "src" / "orvo_vellix" / "templates"


def pandoc_reference():
    """An empty document with pandoc's own styles and settings, so that sections converted from Markdown
    (which use pandoc's table and paragraph styles) lay out the same in Word and in LibreOffice."""
    data = subprocess.run([pypandoc.get_pandoc_path(), "--print-default-data-file", "reference.docx"],
                          capture_output=True, check=True).stdout
    doc = Document(io.BytesIO(data))
    body = doc.element.body
    for element in list(body):
        if not element.tag.endswith("}sectPr"):
            body.remove(element)
    return doc


def main_docx(path):
    doc = pandoc_reference()
    section = doc.sections[0]
    section.page_width, section.page_height = Mm(210), Mm(297)
    for side in ("left_margin", "right_margin", "top_margin", "bottom_margin"):
        setattr(section, side, Mm(25))
    doc.styles["Normal"].font.name = "Calibri"
    doc.styles["Normal"].font.size = Pt(11)
    # A heading or a caption never stands at the foot of a page apart from what it introduces.
    for style in doc.styles:
        name = style.name.lower()
        if style.type == WD_STYLE_TYPE.PARAGRAPH and (name.startswith("heading") or "caption" in name
                                                      or name == "title"):
            style.paragraph_format.keep_with_next = True
            style.paragraph_format.keep_together = True
    doc.add_paragraph("{{ images.Orvo_Logo }}")
    doc.add_paragraph("Model documentation", style="Title")
    doc.add_paragraph("Generated on {{ generated_on }} by {{ generated_by }}.")
    for name in CHAPTERS:
        doc.add_paragraph('{{p section.render("%s") }}' % name)
    doc.save(path)


def logo(path):
    fig, ax = plt.subplots(figsize=(2.4, 0.8), dpi=100)
    ax.axis("off")
    ax.text(0.5, 0.5, "orvo vellix", ha="center", va="center", fontsize=18, color="#1f4e79")
    fig.savefig(path, transparent=True)
    plt.close(fig)


if __name__ == "__main__":
    main_docx(TEMPLATES / "main.docx")
    logo(TEMPLATES / "images" / "Orvo_Logo.png")
