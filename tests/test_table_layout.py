"""Tables a reader can read in a Word report: Markdown tables converted to Word keep numbers on one
line, give each column room for its content, and set wide tables smaller."""
import pandas as pd
import pytest
from docx.oxml.ns import qn

from orvo_vellix import Config
from orvo_vellix.utils import lantrel
from orvo_vellix.utils.utils import format_table


@pytest.fixture
def word_config(tmp_path):
    config = Config(images_dir=str(tmp_path / "images"))
    (tmp_path / "images").mkdir()
    config.load_template()
    return config


def markdown_table(frame, config):
    config.current_template_types.append("md")
    try:
        return str(format_table(frame, config))
    finally:
        config.current_template_types.pop()


def test_rule_line_gives_each_column_room_for_its_cells_and_a_two_line_header(word_config):
    frame = pd.DataFrame({"Validation response rate": [0.5], "n": [123456789], "Quantile upper bound": ["x"]})
    lines = markdown_table(frame, word_config).strip().splitlines()
    widths = [len(cell) for cell in lines[1].strip("|").split("|")]
    # Half the header (rounded up), the longest cell, plus two for the margins.
    assert widths == [12 + 2, 9 + 2, 10 + 2]


@pytest.mark.parametrize("columns, size_pt", [(3, None), (8, 8), (11, 7), (14, 6)])
def test_converted_tables_keep_numbers_whole_and_shrink_when_wide(word_config, columns, size_pt):
    frame = pd.DataFrame({f"column number {i}": [-0.0158, 12.5] for i in range(columns)})
    frame.insert(0, "label", ["first row", "second row"])
    text = "## Rates\n\n" + markdown_table(frame, word_config)
    document = lantrel.md_to_docx(text, {}, word_config, None).subdocx
    (table,) = document.tables
    number_cell = table.cell(1, 1)._tc
    label_cell = table.cell(1, 0)._tc
    assert number_cell.tcPr.find(qn("w:noWrap")) is not None
    assert label_cell.tcPr is None or label_cell.tcPr.find(qn("w:noWrap")) is None
    sizes = {run.font.size.pt if run.font.size else None
             for row in table.rows for cell in row.cells for p in cell.paragraphs for run in p.runs}
    assert sizes == {size_pt}
    margins = table._tbl.tblPr.find(qn("w:tblCellMar"))
    assert (margins is not None) == (size_pt is not None)
