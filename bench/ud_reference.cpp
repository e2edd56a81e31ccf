// The utilisation-distribution raster as the plain cell-by-cell,
// component-by-component loop: the reference that bench/ud.R times and
// compares the package against. Compiled by the bench with R CMD SHLIB.
#include <R.h>
#include <R_ext/Utils.h>

#include <cmath>

namespace {

// Integrates each Gaussian over the square of half-width h around (x, y) as a product of two erf
// differences. Each difference is twice the probability along its axis, so the result is four
// times the weighted mass: a component lying wholly inside the cell adds 2 * 2 * weight. With no
// components the cell is 0.
double literalCell(double x, double y, double h, int nComponents,
                   const double *meanX, const double *meanY,
                   const double *variance, const double *weight)
{
    double cell = 0;
    for (int k = 0; k < nComponents; k++) {
        // erf takes its argument in units of sqrt(2 * variance), hence the doubled variance.
        const double s = std::sqrt(variance[k] + variance[k]);
        const double a = std::erf(((h + x) - meanX[k]) / s);
        const double b = std::erf(((x - h) - meanX[k]) / s);
        const double c = std::erf(((h + y) - meanY[k]) / s);
        const double d = std::erf(((y - h) - meanY[k]) / s);
        cell = ((c - d) * (a - b)) * weight[k] + cell;
    }
    return cell;
}

} // namespace

// Every cell, i * ny + j.
extern "C" void ud_literal(double *raster, const int *nComponents,
                           const double *meanX, const double *meanY,
                           const double *variance, const double *weight,
                           const double *xCentres, const double *yCentres,
                           const int *ny, const int *nx)
{
    // Half the spacing of the first two x centres, so nx must be at least 2. It serves y as well:
    // cells are square and evenly spaced.
    const double h = (xCentres[1] - xCentres[0]) * 0.5;
    for (int i = 0; i < *nx; i++) {
        R_CheckUserInterrupt();
        for (int j = 0; j < *ny; j++)
            raster[i * *ny + j] = literalCell(xCentres[i], yCentres[j], h,
                                              *nComponents, meanX, meanY,
                                              variance, weight);
    }
}

// Only the listed cells (0-based indices i * ny + j), into out.
extern "C" void ud_literal_cells(double *out, const int *cells,
                                 const int *nCells, const int *nComponents,
                                 const double *meanX, const double *meanY,
                                 const double *variance, const double *weight,
                                 const double *xCentres, const double *yCentres,
                                 const int *ny)
{
    // Needs the full grid's x centres, not just those of the listed cells, to get the same h as
    // ud_literal.
    const double h = (xCentres[1] - xCentres[0]) * 0.5;
    for (int c = 0; c < *nCells; c++) {
        if (c % 64 == 0)
            R_CheckUserInterrupt();
        // Undoes i * ny + j: with ny = 3, index 7 gives i = 2, j = 1. Indices must lie within the
        // grid.
        const int i = cells[c] / *ny, j = cells[c] % *ny;
        out[c] = literalCell(xCentres[i], yCentres[j], h, *nComponents, meanX,
                             meanY, variance, weight);
    }
}
