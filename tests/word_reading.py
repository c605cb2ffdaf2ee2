"""Reading a Word document as a word processor lays it out: the fonts of runs as their styles resolve
them, table columns and their margins, headings, and the blocks of the body in order. Text is
measured in DejaVu Sans with Pillow (a measure independent of the one the package uses), as the sum of
its characters' advances: word processors do not kern unless a run asks for it."""
import functools
import re

import matplotlib.font_manager as font_manager
from docx.oxml.ns import qn
from PIL import ImageFont

FONTS = {bold: font_manager.findfont(font_manager.FontProperties(family="DejaVu Sans",
                                                                 weight="bold" if bold else "normal"))
         for bold in (False, True)}
MEASURE_SIZE = 1000


@functools.cache
def font_at_measure_size(bold):
    return ImageFont.truetype(FONTS[bold], MEASURE_SIZE)


@functools.cache
def advance(character, bold):
    return font_at_measure_size(bold).getlength(character)


def text_width_pt(text, size_pt, bold):
    return sum(advance(character, bold) for character in text) * size_pt / MEASURE_SIZE


def style_chain(document, style_id):
    styles = document.styles.element
    while style_id:
        style = styles.get_by_id(style_id)
        if style is None:
            return
        yield style
        based = style.find(qn("w:basedOn"))
        style_id = based.get(qn("w:val")) if based is not None else None


def first_value(elements, path):
    """The w:val of the first element in `elements` (in order) that holds `path`, with its element."""
    for element in elements:
        if element is None:
            continue
        found = element.find(path)
        if found is not None:
            return found
    return None


def paragraph_style(paragraph):
    ppr = paragraph.find(qn("w:pPr"))
    style = ppr.find(qn("w:pStyle")) if ppr is not None else None
    return style.get(qn("w:val")) if style is not None else "Normal"


def is_on(element):
    return element is not None and element.get(qn("w:val"), "true") not in ("0", "false", "off")


def run_font(document, table, paragraph, run, header):
    """The run's size in points and whether it is bold, as its properties, its styles and (in a header
    row) its table style's first-row formatting resolve them."""
    rpr = [run.find(qn("w:rPr"))]
    rstyle = run.find(qn("w:rPr") + "/" + qn("w:rStyle"))
    if rstyle is not None:
        rpr += [s.find(qn("w:rPr")) for s in style_chain(document, rstyle.get(qn("w:val")))]
    rpr += [s.find(qn("w:rPr")) for s in style_chain(document, paragraph_style(paragraph))]
    tbl_style = table.find(qn("w:tblPr") + "/" + qn("w:tblStyle"))
    if header and tbl_style is not None:
        rpr = [s.find(qn("w:tblStylePr") + "[@" + qn("w:type") + "='firstRow']/" + qn("w:rPr"))
               for s in style_chain(document, tbl_style.get(qn("w:val")))] + rpr
    defaults = document.styles.element.find(qn("w:docDefaults") + "/" + qn("w:rPrDefault") + "/" + qn("w:rPr"))
    size = first_value(rpr + [defaults], qn("w:sz"))
    return (int(size.get(qn("w:val"))) / 2 if size is not None else 10.0), is_on(first_value(rpr, qn("w:b")))


def cell_margins_twips(document, table, cell):
    """Left plus right margin of a cell: its own, else the table's, else its style's, else Word's."""
    tbl_style = table.find(qn("w:tblPr") + "/" + qn("w:tblStyle"))
    sources = [cell.find(qn("w:tcPr") + "/" + qn("w:tcMar")), table.find(qn("w:tblPr") + "/" + qn("w:tblCellMar"))]
    if tbl_style is not None:
        sources += [s.find(qn("w:tblPr") + "/" + qn("w:tblCellMar"))
                    for s in style_chain(document, tbl_style.get(qn("w:val")))]
    total = 0
    for side, alternative in (("w:left", "w:start"), ("w:right", "w:end")):
        margin = first_value(sources, qn(side))
        margin = first_value(sources, qn(alternative)) if margin is None else margin
        total += int(margin.get(qn("w:w"))) if margin is not None else 108
    return total


def paragraph_text(paragraph):
    return "".join(node.text or "" if node.tag == qn("w:t") else " "
                   for node in paragraph.iter(qn("w:t"), qn("w:tab"), qn("w:br")))


def broken_words(document):
    """(word, width needed, width given) for every word wider than its table column."""
    found = []
    for table in document.element.body.iter(qn("w:tbl")):
        grid = [int(col.get(qn("w:w"), 0)) for col in table.find(qn("w:tblGrid")).findall(qn("w:gridCol"))]
        for row_number, row in enumerate(table.findall(qn("w:tr"))):
            header = row_number == 0 or row.find(qn("w:trPr") + "/" + qn("w:tblHeader")) is not None
            column = 0
            for cell in row.findall(qn("w:tc")):
                span = cell.find(qn("w:tcPr") + "/" + qn("w:gridSpan"))
                span = int(span.get(qn("w:val"))) if span is not None else 1
                room = (sum(grid[column:column + span]) - cell_margins_twips(document, table, cell)) / 20
                column += span
                for paragraph in cell.findall(qn("w:p")):
                    for run in paragraph.iter(qn("w:r")):
                        size, bold = run_font(document, table, paragraph, run, header)
                        for word in re.split(r"[\s\u200b]+", paragraph_text(run)):
                            needed = text_width_pt(word, size, bold)
                            if word and needed > room:
                                found.append((word, round(needed, 1), round(room, 1)))
    return found


def rows_that_may_split(document):
    """The first cell's text of every table row (nested tables too) a page break may cut through."""
    found = []
    for row in document.element.body.iter(qn("w:tr")):
        if not is_on(row.find(qn("w:trPr") + "/" + qn("w:cantSplit"))):
            found.append(paragraph_text(row.find(qn("w:tc")))[:60])
    return found


def tables_without_repeating_header(document):
    """The first cell's text of every table whose first row does not repeat on the next page."""
    found = []
    for table in document.element.body.iter(qn("w:tbl")):
        first = table.find(qn("w:tr"))
        if not is_on(first.find(qn("w:trPr") + "/" + qn("w:tblHeader"))):
            found.append(paragraph_text(first.find(qn("w:tc")))[:60])
    return found


def body_blocks(document):
    """The body's tables and non-empty paragraphs, in order; a picture paragraph reads as "picture"."""
    blocks = []
    for element in document.element.body:
        if element.tag == qn("w:tbl"):
            blocks.append(("table", element))
        elif element.tag == qn("w:p"):
            if element.find(".//" + qn("w:drawing")) is not None and not paragraph_text(element).strip():
                blocks.append(("picture", element))
            elif paragraph_text(element).strip():
                blocks.append(("paragraph", element))
    return blocks


def heading_level(document, paragraph):
    for style in style_chain(document, paragraph_style(paragraph)):
        name = style.find(qn("w:name"))
        found = re.fullmatch(r"heading (\d)", (name.get(qn("w:val")) if name is not None else "").lower())
        if found:
            return int(found.group(1))
    return None


def keeps_with_next(document, paragraph):
    return is_on(first_value([paragraph.find(qn("w:pPr"))] + [s.find(qn("w:pPr"))
                             for s in style_chain(document, paragraph_style(paragraph))], qn("w:keepNext")))
