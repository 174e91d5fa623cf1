// The fit, after shared/precise-design notes: the digital squared magnitude
// as a rational function of v = sin^2(w/2) / sin^2(pi fe / fs),
//   |H|^2 = P(v) / Q(v),  P = 1 + sum p_j v^j,  Q = 1 + sum q_j v^j,  j = 1..k
// matched to the analogue curve at 2k fixed nodes (a linear solve), then
// factored: the roots of P and Q, all real, become the zeros and poles.
// Every step is plain double arithmetic in a fixed order (Gaussian
// elimination, Newton's method), so the coefficients are the same from every
// build.
#include "dsp/precise_design.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

namespace {

constexpr double T1 = 50e-6;  // the pole's time constant
constexpr double T2 = 15e-6;  // the zero's
constexpr int MOST_ORDER = 4;

constexpr double NODES_4[8] = {0.2528, 0.43, 0.6192, 0.7675, 0.8711, 0.9385, 0.9786, 0.9976};
constexpr double NODES_2[4] = {0.3266, 0.6854, 0.8937, 0.9880};

double sinSquared(double x) {
    double s = std::sin(x);
    return s * s;
}

// Solves m x = r (n unknowns) by Gaussian elimination with partial pivoting.
bool solve(double m[2 * MOST_ORDER][2 * MOST_ORDER], double r[2 * MOST_ORDER], int n, double x[2 * MOST_ORDER]) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int row = col + 1; row < n; ++row)
            if (std::fabs(m[row][col]) > std::fabs(m[pivot][col]))
                pivot = row;
        if (m[pivot][col] == 0.0)
            return false;
        if (pivot != col) {
            for (int k = 0; k < n; ++k)
                std::swap(m[col][k], m[pivot][k]);
            std::swap(r[col], r[pivot]);
        }
        for (int row = col + 1; row < n; ++row) {
            double f = m[row][col] / m[col][col];
            for (int k = col; k < n; ++k)
                m[row][k] = m[row][k] - f * m[col][k];
            r[row] = r[row] - f * r[col];
        }
    }
    for (int row = n - 1; row >= 0; --row) {
        double s = r[row];
        for (int k = row + 1; k < n; ++k)
            s = s - m[row][k] * x[k];
        x[row] = s / m[row][row];
    }
    return true;
}

// The real roots of the monic c[0] r^k + c[1] r^(k-1) + ... + c[k] (c[0] = 1),
// largest first. Newton's method from the right of every root descends onto
// the largest for a real-rooted polynomial; it stops where the iterate stops
// decreasing, then that root is divided out.
bool realRoots(const double* coefficients, int k, double* roots) {
    double c[MOST_ORDER + 1];
    for (int i = 0; i <= k; ++i)
        c[i] = coefficients[i];
    for (int degree = k; degree > 0; --degree) {
        double bound = 0.0;
        for (int i = 1; i <= degree; ++i)
            bound = std::fmax(bound, std::fabs(c[i]));
        double x = 1.0 + bound;
        for (int iteration = 0;; ++iteration) {
            if (iteration > 10000)
                return false;
            double p = c[0], dp = 0.0;
            for (int i = 1; i <= degree; ++i) {
                dp = dp * x + p;
                p = p * x + c[i];
            }
            if (dp == 0.0)
                break;
            double next = x - p / dp;
            if (!(next < x))
                break;
            x = next;
        }
        roots[k - degree] = x;
        // Synthetic division by (r - x).
        for (int i = 1; i < degree; ++i)
            c[i] = c[i] + x * c[i - 1];
    }
    return true;
}

// A root in r (of the reversed polynomial) as a zero or pole in z: with
// w = r / ue, zeta = -w / (1 + sqrt(1 - w))^2, which has no cancellation.
bool toZPlane(double r, double ue, double& zeta) {
    double w = r / ue;
    if (!(w < 1.0))
        return false;
    double s = 1.0 + std::sqrt(1.0 - w);
    zeta = -w / (s * s);
    return std::isfinite(zeta);
}

void sortDescending(double* v, int n) {
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && v[j] > v[j - 1]; --j)
            std::swap(v[j], v[j - 1]);
}

} // namespace

double analogueSquaredMagnitude(double frequency) {
    double w = 2.0 * std::numbers::pi * frequency;
    double zero = w * T2, pole = w * T1;
    return (1.0 + zero * zero) / (1.0 + pole * pole);
}

double preciseMagnitudeDb(const PreciseDesign& d, double rate, double frequency) {
    double w = 2.0 * std::numbers::pi * frequency / rate;
    double c1 = std::cos(w), c2 = std::cos(2.0 * w), s1 = std::sin(w), s2 = std::sin(2.0 * w);
    double db = 0.0;
    for (int i = 0; i < d.sections; ++i) {
        const Biquad& q = d.section[i];
        double nr = q.b0 + q.b1 * c1 + q.b2 * c2, ni = -(q.b1 * s1 + q.b2 * s2);
        double dr = 1.0 + q.a1 * c1 + q.a2 * c2, di = -(q.a1 * s1 + q.a2 * s2);
        db += 10.0 * std::log10((nr * nr + ni * ni) / (dr * dr + di * di));
    }
    return db;
}

bool designPrecise(std::int32_t sampleRate, PreciseDesign& design) {
    const double fs = sampleRate;
    // The promise starts at 20 Hz: a rate must leave a band above it.
    if (!(0.95 * fs / 2.0 > 20.0))
        return false;
    const double fe = std::fmin(20000.0, 0.475 * fs);
    const double ue = sinSquared(std::numbers::pi * fe / fs);
    const int k = fs <= 64000.0 ? 4 : 2;
    const double* nodes = k == 4 ? NODES_4 : NODES_2;

    // At each node: sum p_j v^j - D sum q_j v^j = D - 1.
    double m[2 * MOST_ORDER][2 * MOST_ORDER] = {};
    double r[2 * MOST_ORDER] = {};
    for (int i = 0; i < 2 * k; ++i) {
        double f = nodes[i] * fe;
        double v = sinSquared(std::numbers::pi * f / fs) / ue;
        double target = analogueSquaredMagnitude(f);
        double power = 1.0;
        for (int j = 0; j < k; ++j) {
            power = power * v;
            m[i][j] = power;
            m[i][k + j] = -target * power;
        }
        r[i] = target - 1.0;
    }
    double pq[2 * MOST_ORDER];
    if (!solve(m, r, 2 * k, pq))
        return false;

    // Roots of r^k + p_1 r^(k-1) + ... + p_k, and of the same with q.
    double zeros[MOST_ORDER], poles[MOST_ORDER];
    for (int which = 0; which < 2; ++which) {
        double c[MOST_ORDER + 1] = {1.0};
        for (int j = 0; j < k; ++j)
            c[j + 1] = pq[which * k + j];
        double roots[MOST_ORDER];
        if (!realRoots(c, k, roots))
            return false;
        double* out = which == 0 ? zeros : poles;
        for (int j = 0; j < k; ++j)
            if (!toZPlane(roots[j], ue, out[j]))
                return false;
    }
    sortDescending(zeros, k);
    sortDescending(poles, k);

    design = PreciseDesign{};
    design.sections = k / 2;
    for (int s = 0; s < design.sections; ++s) {
        double z1 = zeros[2 * s], z2 = zeros[2 * s + 1], p1 = poles[2 * s], p2 = poles[2 * s + 1];
        // Unit gain at DC per section.
        double g = ((1.0 - p1) * (1.0 - p2)) / ((1.0 - z1) * (1.0 - z2));
        design.section[s] = {g, g * -(z1 + z2), g * (z1 * z2), -(p1 + p2), p1 * p2};
        for (double root : {z1, z2, p1, p2})
            if (!(std::fabs(root) < 1.0))
                return false;  // unstable, or not minimum phase
        design.largestPole = std::fmax(design.largestPole, std::fmax(std::fabs(p1), std::fabs(p2)));
    }

    // The fit must hold where it is promised: checked on a dense grid.
    const double top = std::fmin(20000.0, 0.95 * fs / 2.0);
    for (int i = 0; i <= 2000; ++i) {
        double f = 20.0 * std::pow(top / 20.0, double(i) / 2000.0);
        double ideal = 10.0 * std::log10(analogueSquaredMagnitude(f));
        if (!(std::fabs(preciseMagnitudeDb(design, fs, f) - ideal) <= PRECISE_TOLERANCE_DB))
            return false;
    }
    return true;
}
