"""vantorpy: worksheet functions, dialogs and workbook commands of the add-in."""
